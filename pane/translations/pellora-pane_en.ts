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
</context>
</TS>
