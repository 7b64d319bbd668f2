<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>pellora::tray::TrayController</name>
    <message>
        <source>The Pellora service is not running</source>
        <translation>Der Pellora-Dienst läuft nicht</translation>
    </message>
    <message>
        <source>Listener: starting</source>
        <translation>Befehlsempfang: wird gestartet</translation>
    </message>
    <message>
        <source>Listener: running, commands are accepted</source>
        <translation>Befehlsempfang: läuft, Befehle werden angenommen</translation>
    </message>
    <message>
        <source>Listener: stopping</source>
        <translation>Befehlsempfang: wird gestoppt</translation>
    </message>
    <message>
        <source>Listener: stopped, commands are not accepted</source>
        <translation>Befehlsempfang: gestoppt, Befehle werden nicht angenommen</translation>
    </message>
    <message>
        <source>Listener: not known yet</source>
        <translation>Befehlsempfang: noch unbekannt</translation>
    </message>
    <message>
        <source>Corvane link: down</source>
        <translation>Corvane-Verbindung: getrennt</translation>
    </message>
    <message>
        <source>Corvane link: connecting</source>
        <translation>Corvane-Verbindung: wird aufgebaut</translation>
    </message>
    <message>
        <source>Corvane link: connected, not signed in yet</source>
        <translation>Corvane-Verbindung: verbunden, noch nicht angemeldet</translation>
    </message>
    <message>
        <source>Corvane link: signed in</source>
        <translation>Corvane-Verbindung: angemeldet</translation>
    </message>
    <message>
        <source>Corvane link: the Corvane does not accept the gateway key</source>
        <translation>Corvane-Verbindung: die Corvane nimmt den Gateway-Schlüssel nicht an</translation>
    </message>
    <message>
        <source>Corvane link: not connected</source>
        <translation>Corvane-Verbindung: nicht verbunden</translation>
    </message>
    <message>
        <source>Corvane link: not known yet</source>
        <translation>Corvane-Verbindung: noch unbekannt</translation>
    </message>
    <message>
        <source>S&amp;top listener</source>
        <translation>Befehlsempfang s&amp;toppen</translation>
    </message>
    <message>
        <source>&amp;Start listener</source>
        <translation>Befehlsempfang &amp;starten</translation>
    </message>
    <message>
        <source>authentication was refused or cancelled.</source>
        <translation>die Legitimation wurde verweigert oder abgebrochen.</translation>
    </message>
    <message>
        <source>permission could not be asked for: %1</source>
        <translation>die Erlaubnis konnte nicht erfragt werden: %1</translation>
    </message>
    <message>
        <source>The listener was not started: %1</source>
        <translation>Der Befehlsempfang wurde nicht gestartet: %1</translation>
    </message>
    <message>
        <source>The listener was not stopped: %1</source>
        <translation>Der Befehlsempfang wurde nicht gestoppt: %1</translation>
    </message>
    <message>
        <source>The Pellora service did not answer the start of its listener.</source>
        <translation>Der Pellora-Dienst hat auf den Start des Befehlsempfangs nicht geantwortet.</translation>
    </message>
    <message>
        <source>The Pellora service did not answer the stop of its listener.</source>
        <translation>Der Pellora-Dienst hat auf das Stoppen des Befehlsempfangs nicht geantwortet.</translation>
    </message>
    <message>
        <source>The settings could not be saved, so the next session's service may not do the same: %1</source>
        <translation>Die Einstellungen konnten nicht gespeichert werden; der Dienst der nächsten Sitzung tut darum vielleicht nicht dasselbe: %1</translation>
    </message>
    <message>
        <source>The settings window could not be started (%1).</source>
        <translation>Das Einstellungsfenster konnte nicht gestartet werden (%1).</translation>
    </message>
    <message>
        <source>stopped</source>
        <translation>beendet</translation>
    </message>
    <message>
        <source>stopped at its time limit</source>
        <translation>an seiner Zeitgrenze beendet</translation>
    </message>
    <message>
        <source>ran on when the service stopped</source>
        <translation>lief weiter, als der Dienst endete</translation>
    </message>
    <message>
        <source>could not start</source>
        <translation>konnte nicht starten</translation>
    </message>
    <message>
        <source>ended by signal %1</source>
        <translation>durch Signal %1 beendet</translation>
    </message>
    <message>
        <source>succeeded</source>
        <translation>erfolgreich</translation>
    </message>
    <message>
        <source>failed with status %1</source>
        <translation>fehlgeschlagen mit Status %1</translation>
    </message>
    <message>
        <source>%1 at %2: %3</source>
        <translation>%1 um %2: %3</translation>
    </message>
</context>
<context>
    <name>pellora::tray::TrayIcon</name>
    <message>
        <source>Open &amp;settings</source>
        <translation>&amp;Einstellungen öffnen</translation>
    </message>
    <message>
        <source>Open scripts &amp;folder</source>
        <translation>Skript&amp;ordner öffnen</translation>
    </message>
    <message>
        <source>&amp;Hide icon</source>
        <translation>Symbol &amp;ausblenden</translation>
    </message>
    <message>
        <source>Pellora</source>
        <translation>Pellora</translation>
    </message>
    <message>
        <source>The scripts folder %1 does not exist.</source>
        <translation>Den Skriptordner %1 gibt es nicht.</translation>
    </message>
    <message>
        <source>The scripts folder %1 could not be opened.</source>
        <translation>Der Skriptordner %1 konnte nicht geöffnet werden.</translation>
    </message>
    <message>
        <source>Recent runs</source>
        <translation>Letzte Skriptläufe</translation>
    </message>
    <message>
        <source>No runs yet</source>
        <translation>Noch keine Skriptläufe</translation>
    </message>
</context>
</TS>
