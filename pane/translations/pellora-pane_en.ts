<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="group_Listener">
        <source>Command listener</source>
        <translation>Command listener</translation>
    </message>
    <message id="label_ListenerPort">
        <source>&amp;Listener port:</source>
        <translation>&amp;Listener port:</translation>
    </message>
    <message id="label_ScriptsFolder">
        <source>Scripts &amp;folder:</source>
        <translation>Scripts &amp;folder:</translation>
    </message>
    <message id="button_Choose">
        <source>C&amp;hoose…</source>
        <translation>C&amp;hoose…</translation>
    </message>
    <message id="description_Choose">
        <source>Chooses the scripts folder in a dialog</source>
        <translation>Chooses the scripts folder in a dialog</translation>
    </message>
    <message id="label_AcceptLocalTcp">
        <source>Accept commands from &amp;programs of this computer over TCP</source>
        <translation>Accept commands from &amp;programs of this computer over TCP</translation>
    </message>
    <message id="description_AcceptLocalTcp">
        <source>When this is off, programs of this computer send their commands through the service's Unix socket only, as pellora-ctl send does; the Corvane is not affected.</source>
        <translation>When this is off, programs of this computer send their commands through the service's Unix socket only, as pellora-ctl send does; the Corvane is not affected.</translation>
    </message>
    <message id="failure_Port">
        <source>Enter a port number from 0 to 65535.</source>
        <translation>Enter a port number from 0 to 65535.</translation>
    </message>
    <message id="failure_Host">
        <source>Enter an IPv4 address such as 192.168.1.200.</source>
        <translation>Enter an IPv4 address such as 192.168.1.200.</translation>
    </message>
    <message id="note_LocalCorvane">
        <source>This is an address of this computer: the gateway key goes to whatever program listens on port %1 here.</source>
        <translation>This is an address of this computer: the gateway key goes to whatever program listens on port %1 here.</translation>
    </message>
    <message id="group_Corvane">
        <source>Corvane</source>
        <translation>Corvane</translation>
    </message>
    <message id="label_CorvaneAddress">
        <source>&amp;Address:</source>
        <translation>&amp;Address:</translation>
    </message>
    <message id="label_CorvanePort">
        <source>P&amp;ort:</source>
        <translation>P&amp;ort:</translation>
    </message>
    <message id="label_GatewayKey">
        <source>Gateway &amp;key:</source>
        <translation>Gateway &amp;key:</translation>
    </message>
    <message id="group_Status">
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message id="accessible_ListenerStatus">
        <source>Listener status</source>
        <translation>Listener status</translation>
    </message>
    <message id="accessible_LinkStatus">
        <source>Corvane link status</source>
        <translation>Corvane link status</translation>
    </message>
    <message id="accessible_StatusSymbol">
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message id="symbol_Ok">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="symbol_Busy">
        <source>in progress</source>
        <translation>in progress</translation>
    </message>
    <message id="symbol_Problem">
        <source>problem</source>
        <translation>problem</translation>
    </message>
    <message id="symbol_Warning">
        <source>warning</source>
        <translation>warning</translation>
    </message>
    <message id="symbol_Stopped">
        <source>stopped</source>
        <translation>stopped</translation>
    </message>
    <message id="symbol_Unknown">
        <source>unknown</source>
        <translation>unknown</translation>
    </message>
    <message id="label_Version">
        <source>Pellora %1</source>
        <translation>Pellora %1</translation>
    </message>
    <message id="message_BPLstarting">
        <source>Listener is starting…</source>
        <translation>Listener is starting…</translation>
    </message>
    <message id="message_BPLstarted">
        <source>Listener is running</source>
        <translation>Listener is running</translation>
    </message>
    <message id="message_BPLstopping">
        <source>Listener is stopping…</source>
        <translation>Listener is stopping…</translation>
    </message>
    <message id="message_BPLstopped">
        <source>Listener is stopped</source>
        <translation>Listener is stopped</translation>
    </message>
    <message id="message_BPLstartFailed">
        <source>Listener could not start</source>
        <translation>Listener could not start</translation>
    </message>
    <message id="message_BPLunknown">
        <source>Listener status unknown</source>
        <translation>Listener status unknown</translation>
    </message>
    <message id="message_ServiceStarting">
        <source>Starting the Pellora service…</source>
        <translation>Starting the Pellora service…</translation>
    </message>
    <message id="message_ServiceEnded">
        <source>Service not running</source>
        <translation>Service not running</translation>
    </message>
    <message id="message_BCVconnecting">
        <source>Connecting to the Corvane…</source>
        <translation>Connecting to the Corvane…</translation>
    </message>
    <message id="message_BCVconnected">
        <source>Connected to the Corvane</source>
        <translation>Connected to the Corvane</translation>
    </message>
    <message id="message_BCVauthed">
        <source>Signed in at the Corvane</source>
        <translation>Signed in at the Corvane</translation>
    </message>
    <message id="message_BCVunauthed">
        <source>Connected, but the Corvane does not accept the gateway key</source>
        <translation>Connected, but the Corvane does not accept the gateway key</translation>
    </message>
    <message id="message_BCVdisconnected">
        <source>Not connected to the Corvane</source>
        <translation>Not connected to the Corvane</translation>
    </message>
    <message id="message_BCVunknown">
        <source>Corvane link status unknown</source>
        <translation>Corvane link status unknown</translation>
    </message>
    <message id="button_Start">
        <source>&amp;Start</source>
        <translation>&amp;Start</translation>
    </message>
    <message id="button_Stop">
        <source>S&amp;top</source>
        <translation>S&amp;top</translation>
    </message>
    <message id="button_Cancel">
        <source>Ca&amp;ncel</source>
        <translation>Ca&amp;ncel</translation>
    </message>
    <message id="button_Retry">
        <source>&amp;Retry</source>
        <translation>&amp;Retry</translation>
    </message>
    <message id="message_SettingsNotSaved">
        <source>The settings could not be saved to %1: %2. The previous settings stay in effect.</source>
        <translation>The settings could not be saved to %1: %2. The previous settings stay in effect.</translation>
    </message>
    <message id="message_KeyNotSaved">
        <source>The gateway key could not be stored in the keyring: %1</source>
        <translation>The gateway key could not be stored in the keyring: %1</translation>
    </message>
    <message id="message_ServiceNotStarted">
        <source>The Pellora service could not be started: %1</source>
        <translation>The Pellora service could not be started: %1</translation>
    </message>
    <message id="message_ServiceSilent">
        <source>The Pellora service was started but does not answer.</source>
        <translation>The Pellora service was started but does not answer.</translation>
    </message>
    <message id="message_ServiceFailed">
        <source>The Pellora service has failed, and the system does not start it again: %1. Its log: journalctl --user -u de.brisel.pellora</source>
        <translation>The Pellora service has failed, and the system does not start it again: %1. Its log: journalctl --user -u de.brisel.pellora</translation>
    </message>
    <message id="reason_FailedTooOften">
        <source>it failed too often within a minute</source>
        <translation>it failed too often within a minute</translation>
    </message>
    <message id="reason_EndedWithError">
        <source>it ended with an error</source>
        <translation>it ended with an error</translation>
    </message>
    <message id="reason_EndedBySignal">
        <source>it was ended by a signal</source>
        <translation>it was ended by a signal</translation>
    </message>
    <message id="reason_Crashed">
        <source>it crashed</source>
        <translation>it crashed</translation>
    </message>
    <message id="reason_TimedOut">
        <source>it did not answer in time</source>
        <translation>it did not answer in time</translation>
    </message>
    <message id="reason_EndedOtherwise">
        <source>it ended (%1)</source>
        <translation>it ended (%1)</translation>
    </message>
    <message id="message_ListenerHindered">
        <source>The listener cannot serve everyone yet. %1</source>
        <translation>The listener cannot serve everyone yet. %1</translation>
    </message>
    <message id="message_ListenerNotStarted">
        <source>The listener could not start. %1</source>
        <translation>The listener could not start. %1</translation>
    </message>
    <message id="message_StartUnanswered">
        <source>The Pellora service did not answer the request to start the listener.</source>
        <translation>The Pellora service did not answer the request to start the listener.</translation>
    </message>
    <message id="message_StopUnanswered">
        <source>The Pellora service did not answer the request to stop the listener.</source>
        <translation>The Pellora service did not answer the request to stop the listener.</translation>
    </message>
    <message id="message_StartRefused">
        <source>The listener was not started: it would run with the settings saved before, not with those shown.</source>
        <translation>The listener was not started: it would run with the settings saved before, not with those shown.</translation>
    </message>
    <message id="title_NotSaved">
        <source>Settings not saved</source>
        <translation>Settings not saved</translation>
    </message>
    <message id="message_InvalidOnLeaving">
        <source>Some settings are not valid, so they cannot be saved. Go back to correct them, or discard the changes.</source>
        <translation>Some settings are not valid, so they cannot be saved. Go back to correct them, or discard the changes.</translation>
    </message>
    <message id="message_NotSavedOnLeaving">
        <source>The settings could not be saved. Go back to try again, or discard the changes.</source>
        <translation>The settings could not be saved. Go back to try again, or discard the changes.</translation>
    </message>
    <message id="button_GoBack">
        <source>&amp;Go Back</source>
        <translation>&amp;Go Back</translation>
    </message>
    <message id="button_DiscardChanges">
        <source>&amp;Discard Changes</source>
        <translation>&amp;Discard Changes</translation>
    </message>
    <message id="tab_Settings">
        <source>S&amp;ettings</source>
        <translation>S&amp;ettings</translation>
    </message>
    <message id="tab_Runs">
        <source>R&amp;uns</source>
        <translation>R&amp;uns</translation>
    </message>
    <message id="label_RunsGoingOn">
        <source>&amp;Going on now:</source>
        <translation>&amp;Going on now:</translation>
    </message>
    <message id="label_RecentRuns">
        <source>&amp;Last runs:</source>
        <translation>&amp;Last runs:</translation>
    </message>
    <message id="name_RunsGoingOn">
        <source>Runs going on</source>
        <translation>Runs going on</translation>
    </message>
    <message id="name_RecentRuns">
        <source>Last runs</source>
        <translation>Last runs</translation>
    </message>
    <message id="column_Script">
        <source>Script</source>
        <translation>Script</translation>
    </message>
    <message id="column_Arguments">
        <source>Arguments</source>
        <translation>Arguments</translation>
    </message>
    <message id="column_Started">
        <source>Started</source>
        <translation>Started</translation>
    </message>
    <message id="column_ProcessId">
        <source>Process</source>
        <translation>Process</translation>
    </message>
    <message id="column_Result">
        <source>Result</source>
        <translation>Result</translation>
    </message>
    <message id="column_RunTime">
        <source>Run time</source>
        <translation>Run time</translation>
    </message>
    <message id="state_Queued">
        <source>waiting for its turn</source>
        <translation>waiting for its turn</translation>
    </message>
    <message id="button_StopRun">
        <source>S&amp;top</source>
        <translation>S&amp;top</translation>
    </message>
    <message id="description_StopRun">
        <source>Ends the chosen run: SIGTERM to it and what it started, SIGKILL 5 seconds later</source>
        <translation>Ends the chosen run: SIGTERM to it and what it started, SIGKILL 5 seconds later</translation>
    </message>
    <message id="button_ShowOutput">
        <source>Show &amp;output</source>
        <translation>Show &amp;output</translation>
    </message>
    <message id="description_ShowOutput">
        <source>Shows what the chosen failed run wrote</source>
        <translation>Shows what the chosen failed run wrote</translation>
    </message>
    <message id="button_OpenScriptsFolder">
        <source>Open scripts &amp;folder</source>
        <translation>Open scripts &amp;folder</translation>
    </message>
    <message id="button_RunNow">
        <source>&amp;Run now…</source>
        <translation>&amp;Run now…</translation>
    </message>
    <message id="description_RunNow">
        <source>Runs a script of the scripts folder with arguments, as a command from the Corvane would</source>
        <translation>Runs a script of the scripts folder with arguments, as a command from the Corvane would</translation>
    </message>
    <message id="result_Succeeded">
        <source>Succeeded</source>
        <translation>Succeeded</translation>
    </message>
    <message id="result_ExitStatus">
        <source>Failed with status %1</source>
        <translation>Failed with status %1</translation>
    </message>
    <message id="result_Signal">
        <source>Ended by signal %1 (%2)</source>
        <translation>Ended by signal %1 (%2)</translation>
    </message>
    <message id="result_Stopped">
        <source>Stopped on request: %1</source>
        <translation>Stopped on request: %1</translation>
    </message>
    <message id="result_StoppedInQueue">
        <source>Taken out of its queue before it started</source>
        <translation>Taken out of its queue before it started</translation>
    </message>
    <message id="result_TimedOut">
        <source>Stopped at its time limit: %1</source>
        <translation>Stopped at its time limit: %1</translation>
    </message>
    <message id="result_StillRunning">
        <source>Running on when the service stopped</source>
        <translation>Running on when the service stopped</translation>
    </message>
    <message id="result_NotStarted">
        <source>Could not start: %1</source>
        <translation>Could not start: %1</translation>
    </message>
    <message id="runTime_Milliseconds">
        <source>%1 ms</source>
        <translation>%1 ms</translation>
    </message>
    <message id="runTime_Seconds">
        <source>%1 s</source>
        <translation>%1 s</translation>
    </message>
    <message id="message_RunsServiceAbsent">
        <source>The Pellora service is not running, so its runs cannot be shown.</source>
        <translation>The Pellora service is not running, so its runs cannot be shown.</translation>
    </message>
    <message id="message_RunsUnavailable">
        <source>The runs cannot be shown: %1</source>
        <translation>The runs cannot be shown: %1</translation>
    </message>
    <message id="message_StopFailed">
        <source>The run could not be stopped: %1</source>
        <translation>The run could not be stopped: %1</translation>
    </message>
    <message id="message_RunRefused">
        <source>The script was not run: %1</source>
        <translation>The script was not run: %1</translation>
    </message>
    <message id="message_FolderMissing">
        <source>The scripts folder %1 does not exist.</source>
        <translation>The scripts folder %1 does not exist.</translation>
    </message>
    <message id="message_FolderNotOpened">
        <source>The scripts folder %1 could not be opened.</source>
        <translation>The scripts folder %1 could not be opened.</translation>
    </message>
    <message id="title_RunOutput">
        <source>Output of %1</source>
        <translation>Output of %1</translation>
    </message>
    <message id="message_NoOutputKept">
        <source>No output of this run was kept.</source>
        <translation>No output of this run was kept.</translation>
    </message>
    <message id="title_RunNow">
        <source>Run a Script Now</source>
        <translation>Run a Script Now</translation>
    </message>
    <message id="name_RunScript">
        <source>Script</source>
        <translation>Script</translation>
    </message>
    <message id="label_RunScript">
        <source>&amp;Script:</source>
        <translation>&amp;Script:</translation>
    </message>
    <message id="label_RunArguments">
        <source>&amp;Arguments:</source>
        <translation>&amp;Arguments:</translation>
    </message>
    <message id="placeholder_RunArguments">
        <source>Separated by spaces; quote one that holds spaces</source>
        <translation>Separated by spaces; quote one that holds spaces</translation>
    </message>
    <message id="button_Run">
        <source>&amp;Run</source>
        <translation>&amp;Run</translation>
    </message>
    <message id="group_Scripts">
        <source>Scripts</source>
        <translation>Scripts</translation>
    </message>
    <message id="label_MaxRunsPerScript">
        <source>Runs of a script at the sa&amp;me time:</source>
        <translation>Runs of a script at the sa&amp;me time:</translation>
    </message>
    <message id="value_AnyNumber">
        <source>any number</source>
        <translation>any number</translation>
    </message>
    <message id="description_MaxRunsPerScript">
        <source>At most this many runs of one script go on at once; further commands for it wait for their turn</source>
        <translation>At most this many runs of one script go on at once; further commands for it wait for their turn</translation>
    </message>
    <message id="label_MaxQueuedPerScript">
        <source>Commands &amp;waiting per script:</source>
        <translation>Commands &amp;waiting per script:</translation>
    </message>
    <message id="description_MaxQueuedPerScript">
        <source>How many commands for a script may wait for their turn; one more is refused</source>
        <translation>How many commands for a script may wait for their turn; one more is refused</translation>
    </message>
    <message id="label_RunTimeLimit">
        <source>Run time l&amp;imit:</source>
        <translation>Run time l&amp;imit:</translation>
    </message>
    <message id="value_NoLimit">
        <source>none</source>
        <translation>none</translation>
    </message>
    <message id="suffix_Seconds">
        <source> s</source>
        <translation> s</translation>
    </message>
    <message id="description_RunTimeLimit">
        <source>A run that takes longer is stopped and recorded as timed out</source>
        <translation>A run that takes longer is stopped and recorded as timed out</translation>
    </message>
    <message id="label_NotifyScriptFailures">
        <source>Notif&amp;y on the desktop when a script fails</source>
        <translation>Notif&amp;y on the desktop when a script fails</translation>
    </message>
    <message id="description_NotifyScriptFailures">
        <source>A desktop notice names a script that ended with a status other than 0, by a signal, at its time limit, or could not start</source>
        <translation>A desktop notice names a script that ended with a status other than 0, by a signal, at its time limit, or could not start</translation>
    </message>
    <message id="value_NoneWaiting">
        <source>none, refused at once</source>
        <translation>none, refused at once</translation>
    </message>
</context>
</TS>
