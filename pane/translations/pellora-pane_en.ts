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
    <message id="failure_Port">
        <source>Enter a port number from 0 to 65535.</source>
        <translation>Enter a port number from 0 to 65535.</translation>
    </message>
    <message id="failure_Host">
        <source>Enter an IPv4 address such as 192.168.1.200.</source>
        <translation>Enter an IPv4 address such as 192.168.1.200.</translation>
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
    <message id="message_BPLunknown">
        <source>Listener status unknown</source>
        <translation>Listener status unknown</translation>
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
        <source>The Corvane did not accept the gateway key</source>
        <translation>The Corvane did not accept the gateway key</translation>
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
        <source>Start</source>
        <translation>Start</translation>
    </message>
    <message id="button_Stop">
        <source>Stop</source>
        <translation>Stop</translation>
    </message>
    <message id="button_Cancel">
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message id="message_SettingsNotSaved">
        <source>The settings could not be saved, the previous settings stay in effect: %1</source>
        <translation>The settings could not be saved, the previous settings stay in effect: %1</translation>
    </message>
    <message id="message_KeyNotSaved">
        <source>The gateway key could not be stored in the keyring: %1</source>
        <translation>The gateway key could not be stored in the keyring: %1</translation>
    </message>
    <message id="message_ServiceEnded">
        <source>Service not running</source>
        <translation>Service not running</translation>
    </message>
    <message id="message_ServiceNotStarted">
        <source>The Pellora service could not be started: %1</source>
        <translation>The Pellora service could not be started: %1</translation>
    </message>
    <message id="message_ServiceSilent">
        <source>The Pellora service was started but does not answer.</source>
        <translation>The Pellora service was started but does not answer.</translation>
    </message>
    <message id="message_StartRefused">
        <source>The listener was not started: it would run with the settings saved before, not with those shown.</source>
        <translation>The listener was not started: it would run with the settings saved before, not with those shown.</translation>
    </message>
    <message id="title_NotSaved">
        <source>Settings not saved</source>
        <translation>Settings not saved</translation>
    </message>
    <message id="message_NotSavedOnLeaving">
        <source>These settings could not be saved and are lost when the window closes:</source>
        <translation>These settings could not be saved and are lost when the window closes:</translation>
    </message>
    <message id="message_UnsavedValues">
        <source>Listener port: %1
Scripts folder: %2
Corvane address: %3
Corvane port: %4</source>
        <translation>Listener port: %1
Scripts folder: %2
Corvane address: %3
Corvane port: %4</translation>
    </message>
</context>
</TS>
