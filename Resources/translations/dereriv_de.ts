<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>DerErerivController</name>
    <message>
        <source>Select a serial port and a device profile before uploading.</source>
        <translation>Wählen Sie vor dem Hochladen einen seriellen Anschluss und ein Geräteprofil.</translation>
    </message>
    <message>
        <source>Select a serial port before uploading.</source>
        <translation>Wählen Sie vor dem Hochladen einen seriellen Anschluss.</translation>
    </message>
    <message>
        <source>Select a device profile before uploading.</source>
        <translation>Wählen Sie vor dem Hochladen ein Geräteprofil.</translation>
    </message>
    <message>
        <source>The device profile &quot;%1&quot; lacks %2 in devices.json; select another profile.</source>
        <translation>Dem Geräteprofil „%1“ fehlt %2 in devices.json; wählen Sie ein anderes Profil.</translation>
    </message>
    <message>
        <source>Serial Port Connected</source>
        <translation>Serieller Anschluss verbunden</translation>
    </message>
    <message>
        <source>Serial Port %1 was connected to your Mac.</source>
        <translation>Der serielle Anschluss %1 wurde mit Ihrem Mac verbunden.</translation>
    </message>
    <message>
        <source>Serial Port Disconnected</source>
        <translation>Serieller Anschluss getrennt</translation>
    </message>
    <message>
        <source>Serial Port %1 was disconnected from your Mac.</source>
        <translation>Der serielle Anschluss %1 wurde von Ihrem Mac getrennt.</translation>
    </message>
    <message>
        <source>Select Hex File</source>
        <translation>Hex-Datei wählen</translation>
    </message>
    <message>
        <source>An upload to %1 is already running.</source>
        <translation>Ein Hochladen auf %1 läuft bereits.</translation>
    </message>
    <message>
        <source>Not uploading %1: it is not a regular file.</source>
        <translation>%1 wird nicht hochgeladen: Es ist keine reguläre Datei.</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Serial &amp;port:</source>
        <translation>Serieller &amp;Anschluss:</translation>
    </message>
    <message>
        <source>Serial port</source>
        <translation>Serieller Anschluss</translation>
    </message>
    <message>
        <source>No port selected</source>
        <translation>Kein Anschluss gewählt</translation>
    </message>
    <message>
        <source>Device &amp;profile:</source>
        <translation>Geräte&amp;profil:</translation>
    </message>
    <message>
        <source>Device profile</source>
        <translation>Geräteprofil</translation>
    </message>
    <message>
        <source>No device profile</source>
        <translation>Kein Geräteprofil</translation>
    </message>
    <message>
        <source>&amp;Baud rate:</source>
        <translation>&amp;Baudrate:</translation>
    </message>
    <message>
        <source>Baud rate</source>
        <translation>Baudrate</translation>
    </message>
    <message>
        <source>&amp;Open/Close Port</source>
        <translation>Anschluss ö&amp;ffnen/schließen</translation>
    </message>
    <message>
        <source>Open or close port</source>
        <translation>Anschluss öffnen oder schließen</translation>
    </message>
    <message>
        <source>&amp;Upload Hex File…</source>
        <translation>Hex-Datei &amp;hochladen…</translation>
    </message>
    <message>
        <source>Upload firmware</source>
        <translation>Firmware hochladen</translation>
    </message>
    <message>
        <source>Upload console</source>
        <translation>Ausgabe des Hochladens</translation>
    </message>
    <message>
        <source>(unnamed profile)</source>
        <translation>(Profil ohne Namen)</translation>
    </message>
    <message>
        <source>S&amp;top Upload</source>
        <translation>Hochladen &amp;stoppen</translation>
    </message>
    <message>
        <source>Stop upload</source>
        <translation>Hochladen stoppen</translation>
    </message>
    <message>
        <source>Stop Upload</source>
        <translation>Hochladen stoppen</translation>
    </message>
</context>
<context>
    <name>UploadRunner</name>
    <message>
        <source>Could not start %1: %2</source>
        <translation>%1 konnte nicht gestartet werden: %2</translation>
    </message>
</context>
</TS>
