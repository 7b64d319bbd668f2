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
        <source>Listener port:</source>
        <translation>&amp;Empfangsport:</translation>
    </message>
    <message id="label_ScriptsFolder">
        <source>Scripts folder:</source>
        <translation>Skript&amp;ordner:</translation>
    </message>
    <message id="button_Choose">
        <source>Choose…</source>
        <translation>Aus&amp;wählen…</translation>
    </message>
    <message id="description_Choose">
        <source>Chooses the scripts folder in a dialog</source>
        <translation>Wählt den Skriptordner in einem Dialog aus</translation>
    </message>
    <message id="failure_Port">
        <source>Enter a port number from 0 to 65535.</source>
        <translation>Geben Sie eine Portnummer von 0 bis 65535 ein.</translation>
    </message>
    <message id="failure_Host">
        <source>Enter an IPv4 address such as 192.168.1.200.</source>
        <translation>Geben Sie eine IPv4-Adresse wie 192.168.1.200 ein.</translation>
    </message>
    <message id="group_Corvane">
        <source>Corvane</source>
        <translation>Corvane</translation>
    </message>
    <message id="label_CorvaneAddress">
        <source>Address:</source>
        <translation>&amp;Adresse:</translation>
    </message>
    <message id="label_CorvanePort">
        <source>Port:</source>
        <translation>&amp;Port:</translation>
    </message>
    <message id="label_GatewayKey">
        <source>Gateway key:</source>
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
        <translation>Befehlsempfang wird beendet…</translation>
    </message>
    <message id="message_BPLstopped">
        <source>Listener is stopped</source>
        <translation>Befehlsempfang ist beendet</translation>
    </message>
    <message id="message_BPLunknown">
        <source>Listener status unknown</source>
        <translation>Status des Befehlsempfangs unbekannt</translation>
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
        <source>The Corvane did not accept the gateway key</source>
        <translation>Die Corvane hat den Gateway-Schlüssel nicht angenommen</translation>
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
        <source>Start</source>
        <translation>Starten</translation>
    </message>
    <message id="button_Stop">
        <source>Stop</source>
        <translation>Beenden</translation>
    </message>
    <message id="button_Cancel">
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message id="message_SettingsNotSaved">
        <source>The settings could not be saved, the previous settings stay in effect: %1</source>
        <translation>Die Einstellungen konnten nicht gespeichert werden, es gelten weiter die bisherigen: %1</translation>
    </message>
    <message id="message_KeyNotSaved">
        <source>The gateway key could not be stored in the keyring: %1</source>
        <translation>Der Gateway-Schlüssel konnte nicht im Schlüsselbund gespeichert werden: %1</translation>
    </message>
    <message id="message_ServiceEnded">
        <source>Service not running</source>
        <translation>Dienst läuft nicht</translation>
    </message>
    <message id="message_ServiceNotStarted">
        <source>The Pellora service could not be started: %1</source>
        <translation>Der Pellora-Dienst konnte nicht gestartet werden: %1</translation>
    </message>
    <message id="message_ServiceSilent">
        <source>The Pellora service was started but does not answer.</source>
        <translation>Der Pellora-Dienst wurde gestartet, antwortet aber nicht.</translation>
    </message>
    <message id="message_StartRefused">
        <source>The listener was not started: it would run with the settings saved before, not with those shown.</source>
        <translation>Der Befehlsempfang wurde nicht gestartet: Er liefe mit den zuvor gespeicherten Einstellungen, nicht mit den angezeigten.</translation>
    </message>
    <message id="title_NotSaved">
        <source>Settings not saved</source>
        <translation>Einstellungen nicht gespeichert</translation>
    </message>
    <message id="message_NotSavedOnLeaving">
        <source>These settings could not be saved and are lost when the window closes:</source>
        <translation>Diese Einstellungen konnten nicht gespeichert werden und gehen beim Schließen des Fensters verloren:</translation>
    </message>
    <message id="message_UnsavedValues">
        <source>Listener port: %1
Scripts folder: %2
Corvane address: %3
Corvane port: %4</source>
        <translation>Port: %1
Skriptordner: %2
Corvane-Adresse: %3
Corvane-Port: %4</translation>
    </message>
</context>
</TS>
