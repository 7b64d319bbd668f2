<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name></name>
    <message id="group_Listener">
        <source>Command listener</source>
        <translation>Befehlsempfang</translation>
    </message>
    <message id="label_ListenerPort">
        <source>&amp;Listener port:</source>
        <translation>&amp;Empfangsport:</translation>
    </message>
    <message id="label_ScriptsFolder">
        <source>Scripts &amp;folder:</source>
        <translation>Skript&amp;ordner:</translation>
    </message>
    <message id="button_Choose">
        <source>C&amp;hoose…</source>
        <translation>Aus&amp;wählen…</translation>
    </message>
    <message id="description_Choose">
        <source>Chooses the scripts folder in a dialog</source>
        <translation>Wählt den Skriptordner in einem Dialog aus</translation>
    </message>
    <message id="label_AcceptLocalTcp">
        <source>Accept commands from &amp;programs of this computer over TCP</source>
        <translation>Befehle von Programmen dieses &amp;Computers über TCP annehmen</translation>
    </message>
    <message id="description_AcceptLocalTcp">
        <source>When this is off, programs of this computer send their commands through the service's Unix socket only, as pellora-ctl send does; the Corvane is not affected.</source>
        <translation>Wenn dies aus ist, senden Programme dieses Computers ihre Befehle nur über den Unix-Socket des Dienstes, wie pellora-ctl send es tut; die Corvane ist davon nicht betroffen.</translation>
    </message>
    <message id="failure_Port">
        <source>Enter a port number from 0 to 65535.</source>
        <translation>Geben Sie eine Portnummer von 0 bis 65535 ein.</translation>
    </message>
    <message id="failure_Host">
        <source>Enter an IPv4 address such as 192.168.1.200.</source>
        <translation>Geben Sie eine IPv4-Adresse wie 192.168.1.200 ein.</translation>
    </message>
    <message id="note_LocalCorvane">
        <source>This is an address of this computer: the gateway key goes to whatever program listens on port %1 here.</source>
        <translation>Dies ist eine Adresse dieses Computers: Der Gateway-Schlüssel geht an jedes Programm, das hier auf Port %1 lauscht.</translation>
    </message>
    <message id="group_Corvane">
        <source>Corvane</source>
        <translation>Corvane</translation>
    </message>
    <message id="label_CorvaneAddress">
        <source>&amp;Address:</source>
        <translation>&amp;Adresse:</translation>
    </message>
    <message id="label_CorvanePort">
        <source>P&amp;ort:</source>
        <translation>&amp;Port:</translation>
    </message>
    <message id="label_GatewayKey">
        <source>Gateway &amp;key:</source>
        <translation>Gateway-&amp;Schlüssel:</translation>
    </message>
    <message id="group_Status">
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message id="accessible_ListenerStatus">
        <source>Listener status</source>
        <translation>Status des Befehlsempfangs</translation>
    </message>
    <message id="accessible_LinkStatus">
        <source>Corvane link status</source>
        <translation>Status der Corvane-Verbindung</translation>
    </message>
    <message id="accessible_StatusSymbol">
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message id="symbol_Ok">
        <source>OK</source>
        <translation>in Ordnung</translation>
    </message>
    <message id="symbol_Busy">
        <source>in progress</source>
        <translation>in Arbeit</translation>
    </message>
    <message id="symbol_Problem">
        <source>problem</source>
        <translation>Problem</translation>
    </message>
    <message id="symbol_Warning">
        <source>warning</source>
        <translation>Warnung</translation>
    </message>
    <message id="symbol_Stopped">
        <source>stopped</source>
        <translation>gestoppt</translation>
    </message>
    <message id="symbol_Unknown">
        <source>unknown</source>
        <translation>unbekannt</translation>
    </message>
    <message id="label_Version">
        <source>Pellora %1</source>
        <translation>Pellora %1</translation>
    </message>
    <message id="message_BPLstarting">
        <source>Listener is starting…</source>
        <translation>Befehlsempfang startet…</translation>
    </message>
    <message id="message_BPLstarted">
        <source>Listener is running</source>
        <translation>Befehlsempfang läuft</translation>
    </message>
    <message id="message_BPLstopping">
        <source>Listener is stopping…</source>
        <translation>Befehlsempfang wird gestoppt…</translation>
    </message>
    <message id="message_BPLstopped">
        <source>Listener is stopped</source>
        <translation>Befehlsempfang ist gestoppt</translation>
    </message>
    <message id="message_BPLstartFailed">
        <source>Listener could not start</source>
        <translation>Befehlsempfang konnte nicht starten</translation>
    </message>
    <message id="message_BPLunknown">
        <source>Listener status unknown</source>
        <translation>Status des Befehlsempfangs unbekannt</translation>
    </message>
    <message id="message_ServiceStarting">
        <source>Starting the Pellora service…</source>
        <translation>Der Pellora-Dienst wird gestartet…</translation>
    </message>
    <message id="message_ServiceEnded">
        <source>Service not running</source>
        <translation>Dienst läuft nicht</translation>
    </message>
    <message id="message_BCVconnecting">
        <source>Connecting to the Corvane…</source>
        <translation>Verbindung zur Corvane wird aufgebaut…</translation>
    </message>
    <message id="message_BCVconnected">
        <source>Connected to the Corvane</source>
        <translation>Mit der Corvane verbunden</translation>
    </message>
    <message id="message_BCVauthed">
        <source>Signed in at the Corvane</source>
        <translation>Bei der Corvane angemeldet</translation>
    </message>
    <message id="message_BCVunauthed">
        <source>Connected, but the Corvane does not accept the gateway key</source>
        <translation>Verbunden, aber die Corvane nimmt den Gateway-Schlüssel nicht an</translation>
    </message>
    <message id="message_BCVdisconnected">
        <source>Not connected to the Corvane</source>
        <translation>Nicht mit der Corvane verbunden</translation>
    </message>
    <message id="message_BCVunknown">
        <source>Corvane link status unknown</source>
        <translation>Status der Corvane-Verbindung unbekannt</translation>
    </message>
    <message id="button_Start">
        <source>&amp;Start</source>
        <translation>Sta&amp;rten</translation>
    </message>
    <message id="button_Stop">
        <source>S&amp;top</source>
        <translation>S&amp;toppen</translation>
    </message>
    <message id="button_Cancel">
        <source>Ca&amp;ncel</source>
        <translation>A&amp;bbrechen</translation>
    </message>
    <message id="button_Retry">
        <source>&amp;Retry</source>
        <translation>Erneut &amp;versuchen</translation>
    </message>
    <message id="message_SettingsNotSaved">
        <source>The settings could not be saved to %1: %2. The previous settings stay in effect.</source>
        <translation>Die Einstellungen konnten nicht in %1 gespeichert werden: %2. Es gelten weiter die bisherigen.</translation>
    </message>
    <message id="message_KeyNotSaved">
        <source>The gateway key could not be stored in the keyring: %1</source>
        <translation>Der Gateway-Schlüssel konnte nicht im Schlüsselbund gespeichert werden: %1</translation>
    </message>
    <message id="message_ServiceNotStarted">
        <source>The Pellora service could not be started: %1</source>
        <translation>Der Pellora-Dienst konnte nicht gestartet werden: %1</translation>
    </message>
    <message id="message_ServiceSilent">
        <source>The Pellora service was started but does not answer.</source>
        <translation>Der Pellora-Dienst wurde gestartet, antwortet aber nicht.</translation>
    </message>
    <message id="message_ServiceFailed">
        <source>The Pellora service has failed, and the system does not start it again: %1. Its log: journalctl --user -u de.brisel.pellora</source>
        <translation>Der Pellora-Dienst ist ausgefallen, und das System startet ihn nicht wieder: %1. Sein Protokoll: journalctl --user -u de.brisel.pellora</translation>
    </message>
    <message id="reason_FailedTooOften">
        <source>it failed too often within a minute</source>
        <translation>er ist innerhalb einer Minute zu oft ausgefallen</translation>
    </message>
    <message id="reason_EndedWithError">
        <source>it ended with an error</source>
        <translation>er endete mit einem Fehler</translation>
    </message>
    <message id="reason_EndedBySignal">
        <source>it was ended by a signal</source>
        <translation>er wurde durch ein Signal beendet</translation>
    </message>
    <message id="reason_Crashed">
        <source>it crashed</source>
        <translation>er ist abgestürzt</translation>
    </message>
    <message id="reason_TimedOut">
        <source>it did not answer in time</source>
        <translation>er hat nicht rechtzeitig geantwortet</translation>
    </message>
    <message id="reason_EndedOtherwise">
        <source>it ended (%1)</source>
        <translation>er endete (%1)</translation>
    </message>
    <message id="message_ListenerHindered">
        <source>The listener cannot serve everyone yet. %1</source>
        <translation>Der Befehlsempfang erreicht noch nicht alle. %1</translation>
    </message>
    <message id="message_ListenerNotStarted">
        <source>The listener could not start. %1</source>
        <translation>Der Befehlsempfang konnte nicht starten. %1</translation>
    </message>
    <message id="message_StartUnanswered">
        <source>The Pellora service did not answer the request to start the listener.</source>
        <translation>Der Pellora-Dienst hat auf die Bitte, den Befehlsempfang zu starten, nicht geantwortet.</translation>
    </message>
    <message id="message_StopUnanswered">
        <source>The Pellora service did not answer the request to stop the listener.</source>
        <translation>Der Pellora-Dienst hat auf die Bitte, den Befehlsempfang zu stoppen, nicht geantwortet.</translation>
    </message>
    <message id="message_StartRefused">
        <source>The listener was not started: it would run with the settings saved before, not with those shown.</source>
        <translation>Der Befehlsempfang wurde nicht gestartet: Er liefe mit den zuvor gespeicherten Einstellungen, nicht mit den angezeigten.</translation>
    </message>
    <message id="title_NotSaved">
        <source>Settings not saved</source>
        <translation>Einstellungen nicht gespeichert</translation>
    </message>
    <message id="message_InvalidOnLeaving">
        <source>Some settings are not valid, so they cannot be saved. Go back to correct them, or discard the changes.</source>
        <translation>Einige Einstellungen sind ungültig und können deshalb nicht gespeichert werden. Gehen Sie zurück, um sie zu korrigieren, oder verwerfen Sie die Änderungen.</translation>
    </message>
    <message id="message_NotSavedOnLeaving">
        <source>The settings could not be saved. Go back to try again, or discard the changes.</source>
        <translation>Die Einstellungen konnten nicht gespeichert werden. Gehen Sie zurück, um es noch einmal zu versuchen, oder verwerfen Sie die Änderungen.</translation>
    </message>
    <message id="button_GoBack">
        <source>&amp;Go Back</source>
        <translation>&amp;Zurück</translation>
    </message>
    <message id="button_DiscardChanges">
        <source>&amp;Discard Changes</source>
        <translation>Änderungen &amp;verwerfen</translation>
    </message>
    <message id="tab_Settings">
        <source>S&amp;ettings</source>
        <translation>Einstellun&amp;gen</translation>
    </message>
    <message id="tab_Runs">
        <source>R&amp;uns</source>
        <translation>Skript&amp;läufe</translation>
    </message>
    <message id="label_RunsGoingOn">
        <source>&amp;Going on now:</source>
        <translation>&amp;Wird ausgeführt:</translation>
    </message>
    <message id="label_RecentRuns">
        <source>&amp;Last runs:</source>
        <translation>Le&amp;tzte Läufe:</translation>
    </message>
    <message id="name_RunsGoingOn">
        <source>Runs going on</source>
        <translation>Laufende Skripte</translation>
    </message>
    <message id="name_RecentRuns">
        <source>Last runs</source>
        <translation>Letzte Läufe</translation>
    </message>
    <message id="column_Script">
        <source>Script</source>
        <translation>Skript</translation>
    </message>
    <message id="column_Arguments">
        <source>Arguments</source>
        <translation>Argumente</translation>
    </message>
    <message id="column_Started">
        <source>Started</source>
        <translation>Gestartet</translation>
    </message>
    <message id="column_ProcessId">
        <source>Process</source>
        <translation>Prozess</translation>
    </message>
    <message id="column_Result">
        <source>Result</source>
        <translation>Ergebnis</translation>
    </message>
    <message id="column_RunTime">
        <source>Run time</source>
        <translation>Laufzeit</translation>
    </message>
    <message id="state_Queued">
        <source>waiting for its turn</source>
        <translation>wartet, bis es an der Reihe ist</translation>
    </message>
    <message id="button_StopRun">
        <source>S&amp;top</source>
        <translation>&amp;Beenden</translation>
    </message>
    <message id="description_StopRun">
        <source>Ends the chosen run: SIGTERM to it and what it started, SIGKILL 5 seconds later</source>
        <translation>Beendet den gewählten Lauf: SIGTERM an ihn und was er gestartet hat, SIGKILL 5 Sekunden später</translation>
    </message>
    <message id="button_ShowOutput">
        <source>Show &amp;output</source>
        <translation>&amp;Ausgabe zeigen</translation>
    </message>
    <message id="description_ShowOutput">
        <source>Shows what the chosen failed run wrote</source>
        <translation>Zeigt, was der gewählte fehlgeschlagene Lauf ausgegeben hat</translation>
    </message>
    <message id="button_OpenScriptsFolder">
        <source>Open scripts &amp;folder</source>
        <translation>Skript&amp;ordner öffnen</translation>
    </message>
    <message id="button_RunNow">
        <source>&amp;Run now…</source>
        <translation>&amp;Jetzt ausführen…</translation>
    </message>
    <message id="description_RunNow">
        <source>Runs a script of the scripts folder with arguments, as a command from the Corvane would</source>
        <translation>Führt ein Skript des Skriptordners mit Argumenten aus, wie es ein Befehl der Corvane täte</translation>
    </message>
    <message id="result_Succeeded">
        <source>Succeeded</source>
        <translation>Erfolgreich</translation>
    </message>
    <message id="result_ExitStatus">
        <source>Failed with status %1</source>
        <translation>Fehlgeschlagen mit Status %1</translation>
    </message>
    <message id="result_Signal">
        <source>Ended by signal %1 (%2)</source>
        <translation>Durch Signal %1 (%2) beendet</translation>
    </message>
    <message id="result_Stopped">
        <source>Stopped on request: %1</source>
        <translation>Auf Wunsch beendet: %1</translation>
    </message>
    <message id="result_StoppedInQueue">
        <source>Taken out of its queue before it started</source>
        <translation>Vor dem Start aus der Warteschlange genommen</translation>
    </message>
    <message id="result_TimedOut">
        <source>Stopped at its time limit: %1</source>
        <translation>An seiner Zeitgrenze beendet: %1</translation>
    </message>
    <message id="result_StillRunning">
        <source>Running on when the service stopped</source>
        <translation>Lief weiter, als der Dienst endete</translation>
    </message>
    <message id="result_NotStarted">
        <source>Could not start: %1</source>
        <translation>Konnte nicht starten: %1</translation>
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
        <translation>Der Pellora-Dienst läuft nicht, daher können seine Skriptläufe nicht angezeigt werden.</translation>
    </message>
    <message id="message_RunsUnavailable">
        <source>The runs cannot be shown: %1</source>
        <translation>Die Skriptläufe können nicht angezeigt werden: %1</translation>
    </message>
    <message id="message_StopFailed">
        <source>The run could not be stopped: %1</source>
        <translation>Der Lauf konnte nicht beendet werden: %1</translation>
    </message>
    <message id="message_RunRefused">
        <source>The script was not run: %1</source>
        <translation>Das Skript wurde nicht ausgeführt: %1</translation>
    </message>
    <message id="message_FolderMissing">
        <source>The scripts folder %1 does not exist.</source>
        <translation>Der Skriptordner %1 existiert nicht.</translation>
    </message>
    <message id="message_FolderNotOpened">
        <source>The scripts folder %1 could not be opened.</source>
        <translation>Der Skriptordner %1 konnte nicht geöffnet werden.</translation>
    </message>
    <message id="title_RunOutput">
        <source>Output of %1</source>
        <translation>Ausgabe von %1</translation>
    </message>
    <message id="message_NoOutputKept">
        <source>No output of this run was kept.</source>
        <translation>Von diesem Lauf wurde keine Ausgabe aufbewahrt.</translation>
    </message>
    <message id="title_RunNow">
        <source>Run a Script Now</source>
        <translation>Skript jetzt ausführen</translation>
    </message>
    <message id="name_RunScript">
        <source>Script</source>
        <translation>Skript</translation>
    </message>
    <message id="label_RunScript">
        <source>&amp;Script:</source>
        <translation>&amp;Skript:</translation>
    </message>
    <message id="label_RunArguments">
        <source>&amp;Arguments:</source>
        <translation>&amp;Argumente:</translation>
    </message>
    <message id="placeholder_RunArguments">
        <source>Separated by spaces; quote one that holds spaces</source>
        <translation>Durch Leerzeichen getrennt; eines mit Leerzeichen in Anführungszeichen</translation>
    </message>
    <message id="button_Run">
        <source>&amp;Run</source>
        <translation>Aus&amp;führen</translation>
    </message>
    <message id="group_Scripts">
        <source>Scripts</source>
        <translation>Skripte</translation>
    </message>
    <message id="label_MaxRunsPerScript">
        <source>Runs of a script at the sa&amp;me time:</source>
        <translation>&amp;Maximal gleichzeitige Läufe eines Skripts:</translation>
    </message>
    <message id="value_AnyNumber">
        <source>any number</source>
        <translation>beliebig viele</translation>
    </message>
    <message id="description_MaxRunsPerScript">
        <source>At most this many runs of one script go on at once; further commands for it wait for their turn</source>
        <translation>Höchstens so viele Läufe eines Skripts gleichzeitig; weitere Befehle dafür warten, bis sie an der Reihe sind</translation>
    </message>
    <message id="label_MaxQueuedPerScript">
        <source>Commands &amp;waiting per script:</source>
        <translation>Wartende Befe&amp;hle je Skript:</translation>
    </message>
    <message id="description_MaxQueuedPerScript">
        <source>How many commands for a script may wait for their turn; one more is refused</source>
        <translation>Wie viele Befehle für ein Skript warten dürfen; einer mehr wird abgelehnt</translation>
    </message>
    <message id="label_RunTimeLimit">
        <source>Run time l&amp;imit:</source>
        <translation>Zeitgre&amp;nze eines Laufs:</translation>
    </message>
    <message id="value_NoLimit">
        <source>none</source>
        <translation>keine</translation>
    </message>
    <message id="suffix_Seconds">
        <source> s</source>
        <translation> s</translation>
    </message>
    <message id="description_RunTimeLimit">
        <source>A run that takes longer is stopped and recorded as timed out</source>
        <translation>Ein Lauf, der länger dauert, wird beendet und als zeitüberschritten verzeichnet</translation>
    </message>
    <message id="label_NotifyScriptFailures">
        <source>Notif&amp;y on the desktop when a script fails</source>
        <translation>Auf dem &amp;Desktop melden, wenn ein Skript fehlschlägt</translation>
    </message>
    <message id="description_NotifyScriptFailures">
        <source>A desktop notice names a script that ended with a status other than 0, by a signal, at its time limit, or could not start</source>
        <translation>Eine Desktop-Meldung nennt ein Skript, das mit einem anderen Status als 0, durch ein Signal oder an seiner Zeitgrenze endete oder nicht starten konnte</translation>
    </message>
    <message id="value_NoneWaiting">
        <source>none, refused at once</source>
        <translation>keine, sofort abgelehnt</translation>
    </message>
</context>
</TS>
