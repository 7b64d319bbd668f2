<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>pellora::panehost::AuthorizationView</name>
    <message>
        <source>&amp;Click the lock to make changes.</source>
        <translation>&amp;Klicken Sie auf das Schloss, um Änderungen vorzunehmen.</translation>
    </message>
    <message>
        <source>Waiting for authorization…</source>
        <translation>Warten auf die Legitimation…</translation>
    </message>
    <message>
        <source>&amp;Click the lock to prevent further changes.</source>
        <translation>&amp;Klicken Sie auf das Schloss, um weitere Änderungen zu verhindern.</translation>
    </message>
    <message>
        <source>Administrator lock</source>
        <translation>Administratorschloss</translation>
    </message>
    <message>
        <source>This lock has no action to ask about, so it stays locked.</source>
        <translation>Dieses Schloss weiß nicht, wofür es um Erlaubnis fragen soll, und bleibt deshalb verschlossen.</translation>
    </message>
    <message>
        <source>The lock stays locked: authorization was refused or cancelled.</source>
        <translation>Das Schloss bleibt verschlossen: Die Legitimation wurde verweigert oder abgebrochen.</translation>
    </message>
    <message>
        <source>The lock stays locked. %1</source>
        <translation>Das Schloss bleibt verschlossen. %1</translation>
    </message>
</context>
<context>
    <name>pellora::panehost::MessageFrame</name>
    <message>
        <source>Dismiss</source>
        <translation>Ausblenden</translation>
    </message>
</context>
<context>
    <name>pellora::platform::PolkitAuthority</name>
    <message>
        <source>The system bus cannot be reached, so the administrator lock cannot ask polkit: %1</source>
        <translation>Der Systembus ist nicht erreichbar, deshalb kann das Administratorschloss polkit nicht fragen: %1</translation>
    </message>
    <message>
        <source>The start time of this program cannot be read from /proc.</source>
        <translation>Die Startzeit dieses Programms kann nicht aus /proc gelesen werden.</translation>
    </message>
</context>
<context>
    <name>PolkitAuthority</name>
    <message>
        <source>The administrator lock is not installed on this computer: polkit does not know the action %1.</source>
        <translation>Das Administratorschloss ist auf diesem Computer nicht installiert: polkit kennt die Aktion %1 nicht.</translation>
    </message>
    <message>
        <source>polkit could not answer: %1</source>
        <translation>polkit konnte nicht antworten: %1</translation>
    </message>
    <message>
        <source>The system&apos;s authorization service (polkit) cannot be reached: %1</source>
        <translation>Der Berechtigungsdienst des Systems (polkit) ist nicht erreichbar: %1</translation>
    </message>
    <message>
        <source>No authentication agent is running, so polkit cannot ask for an administrator&apos;s password. Start your desktop&apos;s polkit authentication agent, or run pkttyagent in a terminal, then click the lock again.</source>
        <translation>Es läuft kein Legitimierungsagent, deshalb kann polkit nicht nach dem Passwort eines Administrators fragen. Starten Sie den polkit-Legitimierungsagenten Ihrer Arbeitsumgebung oder führen Sie pkttyagent in einem Terminal aus, und klicken Sie dann erneut auf das Schloss.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Preferences</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>No settings pane is installed in %1.</source>
        <translation>In %1 ist kein Einstellungsbereich installiert.</translation>
    </message>
    <message>
        <source>The desktop session bus cannot be reached, so the settings cannot talk to their service.</source>
        <translation>Der Sitzungsbus des Desktops ist nicht erreichbar, deshalb können die Einstellungen nicht mit ihrem Dienst sprechen.</translation>
    </message>
</context>
</TS>
