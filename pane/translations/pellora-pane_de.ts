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
</context>
</TS>
