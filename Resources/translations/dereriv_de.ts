<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>BoardListHelp</name>
    <message>
        <source>edit that file</source>
        <translation>bearbeiten Sie diese Datei</translation>
    </message>
    <message>
        <source>edit that file as root, or with sudo (sudo nano %1)</source>
        <translation>bearbeiten Sie diese Datei als root oder mit sudo (sudo nano %1)</translation>
    </message>
    <message>
        <source>The boards Dereriv offers come from the board list, %1.</source>
        <translation>Die Platinen, die Dereriv anbietet, stammen aus der Platinenliste %1.</translation>
    </message>
    <message>
        <source>To add a board, %1: copy one entry of its &quot;devices&quot; list, set its &quot;name&quot; and what avrdude is given (&quot;device&quot;, the part; &quot;programmer&quot;; &quot;baud&quot;) to your board&apos;s, save the file and start Dereriv again.</source>
        <translation>Um eine Platine hinzuzufügen, %1: Kopieren Sie einen Eintrag ihrer Liste „devices“, setzen Sie darin „name“ und was avrdude erhält („device“, das Bauteil; „programmer“; „baud“) auf die Werte Ihrer Platine, speichern Sie die Datei und starten Sie Dereriv neu.</translation>
    </message>
    <message>
        <source>&quot;avrdude -p ?&quot; lists the part names and &quot;avrdude -c ?&quot; the programmer types. An entry Dereriv cannot use is left out, and the system log says why (journalctl -t dereriv).</source>
        <translation>„avrdude -p ?“ listet die Bauteilnamen auf, „avrdude -c ?“ die Programmertypen. Ein Eintrag, den Dereriv nicht verwenden kann, wird ausgelassen, und das Systemprotokoll nennt den Grund (journalctl -t dereriv).</translation>
    </message>
    <message>
        <source>Board List</source>
        <translation>Platinenliste</translation>
    </message>
</context>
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
        <source>Serial Port %1 was connected to this computer.</source>
        <translation>Der serielle Anschluss %1 wurde mit diesem Computer verbunden.</translation>
    </message>
    <message>
        <source>Serial Port Disconnected</source>
        <translation>Serieller Anschluss getrennt</translation>
    </message>
    <message>
        <source>Serial Port %1 was disconnected from this computer.</source>
        <translation>Der serielle Anschluss %1 wurde von diesem Computer getrennt.</translation>
    </message>
    <message>
        <source>No device profiles: %1. Correct it and start Dereriv again.</source>
        <translation>Keine Geräteprofile: %1. Berichtigen Sie die Datei und starten Sie Dereriv neu.</translation>
    </message>
    <message>
        <source>No serial port found: connect your board.</source>
        <translation>Kein serieller Anschluss gefunden: Schließen Sie Ihre Platine an.</translation>
    </message>
    <message>
        <source>Could not start %1: %2</source>
        <translation>%1 konnte nicht gestartet werden: %2</translation>
    </message>
</context>
<context>
    <name>FirmwareRefusal</name>
    <message>
        <source>choose the .hex file built beside it</source>
        <translation>wählen Sie die daneben erstellte .hex-Datei</translation>
    </message>
    <message>
        <source>choose %1 beside it</source>
        <translation>wählen Sie %1 daneben</translation>
    </message>
    <message>
        <source>Not uploading %1: it is larger than %L2 MiB, too large for a firmware image.</source>
        <translation>%1 wird nicht hochgeladen: Die Datei ist größer als %L2 MiB, zu groß für ein Firmware-Abbild.</translation>
    </message>
    <message>
        <source>Not uploading %1: it is empty.</source>
        <translation>%1 wird nicht hochgeladen: Die Datei ist leer.</translation>
    </message>
    <message>
        <source>Not uploading %1: it is the compiled program; %2.</source>
        <translation>%1 wird nicht hochgeladen: Die Datei ist das kompilierte Programm; %2.</translation>
    </message>
    <message>
        <source>Not uploading %1: it is raw binary, not Intel HEX text; %2.</source>
        <translation>%1 wird nicht hochgeladen: Die Datei ist eine rohe Binärdatei, kein Intel-HEX-Text; %2.</translation>
    </message>
    <message>
        <source>Not uploading %1: it is text without a single Intel HEX record; %2.</source>
        <translation>%1 wird nicht hochgeladen: Die Datei ist Text ohne einen einzigen Intel-HEX-Datensatz; %2.</translation>
    </message>
    <message>
        <source>Not uploading %1: it starts with a byte-order mark, which would make avrdude skip the first record and still report the upload verified; save it without the mark.</source>
        <translation>%1 wird nicht hochgeladen: Die Datei beginnt mit einer Bytereihenfolge-Marke, wegen der avrdude den ersten Datensatz übergehen und das Hochladen dennoch als geprüft melden würde; speichern Sie sie ohne die Marke.</translation>
    </message>
    <message>
        <source>Not uploading %1: its lines end in a carriage return alone, which avrdude reads as a single line, writing only the first record; convert the line ends to LF.</source>
        <translation>%1 wird nicht hochgeladen: Ihre Zeilen enden nur mit einem Wagenrücklauf (CR), den avrdude als eine einzige Zeile liest und so nur den ersten Datensatz schreibt; wandeln Sie die Zeilenenden in LF um.</translation>
    </message>
    <message>
        <source>Not uploading %1: line %L2 holds more than one record, and avrdude would write only the first.</source>
        <translation>%1 wird nicht hochgeladen: Zeile %L2 enthält mehr als einen Datensatz, und avrdude würde nur den ersten schreiben.</translation>
    </message>
    <message>
        <source>Not uploading %1: line %L2 holds a record that does not start the line, which avrdude would skip.</source>
        <translation>%1 wird nicht hochgeladen: Zeile %L2 enthält einen Datensatz, der nicht am Zeilenanfang steht und den avrdude übergehen würde.</translation>
    </message>
    <message>
        <source>Not uploading %1: line %L2 is not an Intel HEX record.</source>
        <translation>%1 wird nicht hochgeladen: Zeile %L2 ist kein Intel-HEX-Datensatz.</translation>
    </message>
    <message>
        <source>Not uploading %1: the checksum of line %L2 is wrong; the file is damaged.</source>
        <translation>%1 wird nicht hochgeladen: Die Prüfsumme von Zeile %L2 ist falsch; die Datei ist beschädigt.</translation>
    </message>
    <message>
        <source>Not uploading %1: it ends before its end-of-file record; is it still being built?</source>
        <translation>%1 wird nicht hochgeladen: Die Datei endet vor ihrem Dateiende-Datensatz; wird sie noch erstellt?</translation>
    </message>
    <message>
        <source>Not uploading %1: it also holds a bootloader (data at %2, past the %3 bytes an %4&apos;s sketch may use)</source>
        <translation>%1 wird nicht hochgeladen: Die Datei enthält auch einen Bootloader (Daten bei %2, jenseits der %3 Bytes, die ein Sketch auf „%4“ belegen darf)</translation>
    </message>
    <message>
        <source>Not uploading %1: it also holds a bootloader (data at %2, past the %3 bytes a %4&apos;s sketch may use)</source>
        <translation>%1 wird nicht hochgeladen: Die Datei enthält auch einen Bootloader (Daten bei %2, jenseits der %3 Bytes, die ein Sketch auf „%4“ belegen darf)</translation>
    </message>
    <message>
        <source>; choose %1</source>
        <translation>; wählen Sie %1</translation>
    </message>
    <message>
        <source>Not uploading %1: it is %2 bytes, more than the %3 bytes an %4&apos;s sketch may use.</source>
        <translation>%1 wird nicht hochgeladen: Die Datei umfasst %2 Bytes, mehr als die %3 Bytes, die ein Sketch auf „%4“ belegen darf.</translation>
    </message>
    <message>
        <source>Not uploading %1: it is %2 bytes, more than the %3 bytes a %4&apos;s sketch may use.</source>
        <translation>%1 wird nicht hochgeladen: Die Datei umfasst %2 Bytes, mehr als die %3 Bytes, die ein Sketch auf „%4“ belegen darf.</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Serial port</source>
        <translation>Serieller Anschluss</translation>
    </message>
    <message>
        <source>No port selected</source>
        <translation>Kein Anschluss gewählt</translation>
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
        <translation>Hex-Datei hoch&amp;laden…</translation>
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
        <source>&amp;Serial port:</source>
        <translation>Serieller &amp;Anschluss:</translation>
    </message>
    <message>
        <source>&amp;Device profile:</source>
        <translation>&amp;Geräteprofil:</translation>
    </message>
    <message>
        <source>The line speed of the selected port while it is open. Uploads use the baud rate of the device profile.</source>
        <translation>Die Übertragungsgeschwindigkeit des gewählten Anschlusses, solange er geöffnet ist. Beim Hochladen gilt die Baudrate des Geräteprofils.</translation>
    </message>
    <message>
        <source>&amp;File</source>
        <translation>&amp;Datei</translation>
    </message>
    <message>
        <source>&amp;Port</source>
        <translation>A&amp;nschluss</translation>
    </message>
    <message>
        <source>&amp;Help</source>
        <translation>&amp;Hilfe</translation>
    </message>
    <message>
        <source>&amp;Quit</source>
        <translation>&amp;Beenden</translation>
    </message>
    <message>
        <source>&amp;About Dereriv</source>
        <translation>&amp;Über Dereriv</translation>
    </message>
    <message>
        <source>%1 (not found)</source>
        <translation>%1 (nicht gefunden)</translation>
    </message>
    <message>
        <source>Dereriv %1</source>
        <translation>Dereriv %1</translation>
    </message>
    <message>
        <source>Writes Intel HEX firmware into the flash of a microcontroller board with avrdude.</source>
        <translation>Schreibt Intel-HEX-Firmware mit avrdude in den Flash-Speicher einer Mikrocontroller-Platine.</translation>
    </message>
    <message>
        <source>Licence: %1</source>
        <translation>Lizenz: %1</translation>
    </message>
    <message>
        <source>avrdude: %1</source>
        <translation>avrdude: %1</translation>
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
        <source>About Dereriv</source>
        <translation>Über Dereriv</translation>
    </message>
    <message>
        <source>Choose the serial port your board is on and its device profile, then press Upload Hex File… and pick the firmware file. What avrdude writes shows here.</source>
        <translation>Wählen Sie den seriellen Anschluss Ihrer Platine und ihr Geräteprofil, drücken Sie dann „Hex-Datei hochladen…“ und wählen Sie die Firmware-Datei. Was avrdude schreibt, erscheint hier.</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>Stop &amp;All Uploads</source>
        <translation>&amp;Alle Hochladevorgänge stoppen</translation>
    </message>
    <message>
        <source>No serial port found</source>
        <translation>Kein serieller Anschluss gefunden</translation>
    </message>
    <message>
        <source>S&amp;top Upload to %1</source>
        <translation>Hochladen auf %1 &amp;stoppen</translation>
    </message>
    <message>
        <source>Stop the upload to %1</source>
        <translation>Das Hochladen auf %1 stoppen</translation>
    </message>
    <message>
        <source>Uploading to %1</source>
        <translation>Auf %1 wird hochgeladen</translation>
    </message>
    <message>
        <source>Quit Dereriv</source>
        <translation>Dereriv beenden</translation>
    </message>
    <message>
        <source>An upload to %1 is still running.</source>
        <translation>Auf %1 wird noch hochgeladen.</translation>
    </message>
    <message>
        <source>Uploads to %1 are still running.</source>
        <translation>Auf %1 wird noch hochgeladen.</translation>
    </message>
    <message>
        <source>Quitting stops it and may leave the board half-written.</source>
        <translation>Beenden stoppt es und kann die Platine halb beschrieben zurücklassen.</translation>
    </message>
    <message>
        <source>Quitting stops them and may leave the boards half-written.</source>
        <translation>Beenden stoppt sie und kann die Platinen halb beschrieben zurücklassen.</translation>
    </message>
    <message>
        <source>&amp;Stop and Quit</source>
        <translation>&amp;Stoppen und beenden</translation>
    </message>
    <message>
        <source>uploads at %1 baud</source>
        <translation>lädt mit %1 Baud hoch</translation>
    </message>
    <message>
        <source>The Baud rate below is only the open port&apos;s speed.</source>
        <translation>Die Baudrate darunter gilt nur für den geöffneten Anschluss.</translation>
    </message>
    <message>
        <source>“%1”</source>
        <translation>„%1“</translation>
    </message>
    <message>
        <source>%1 or %2</source>
        <translation>%1 oder %2</translation>
    </message>
    <message numerus="yes">
        <source>%1 (and %n more)</source>
        <translation>
            <numerusform>%1 (und %n weiteres)</numerusform>
            <numerusform>%1 (und %n weitere)</numerusform>
        </translation>
    </message>
    <message>
        <source>This board reports USB %1, which fits %2.</source>
        <translation>Diese Platine meldet USB %1; dazu passt %2.</translation>
    </message>
    <message>
        <source>&amp;Board List…</source>
        <translation>&amp;Platinenliste…</translation>
    </message>
    <message>
        <source>%1. %2</source>
        <translation>%1. %2</translation>
    </message>
</context>
<context>
    <name>PortDescription</name>
    <message>
        <source>USB %1:%2, serial %3</source>
        <translation>USB %1:%2, Seriennummer %3</translation>
    </message>
    <message>
        <source>USB %1:%2</source>
        <translation>USB %1:%2</translation>
    </message>
    <message>
        <source>Serial number %1</source>
        <translation>Seriennummer %1</translation>
    </message>
    <message>
        <source>Driver %1</source>
        <translation>Treiber %1</translation>
    </message>
    <message>
        <source>You may not open %1: add yourself to the group &quot;%2&quot; and log in again.</source>
        <translation>Sie dürfen %1 nicht öffnen: Fügen Sie sich der Gruppe „%2“ hinzu und melden Sie sich erneut an.</translation>
    </message>
    <message>
        <source>You may not open %1: ask your administrator for read and write access to it.</source>
        <translation>Sie dürfen %1 nicht öffnen: Bitten Sie Ihre Systemverwaltung um Lese- und Schreibrechte dafür.</translation>
    </message>
</context>
<context>
    <name>SessionInhibitor</name>
    <message>
        <source>Writing firmware to %1</source>
        <translation>Firmware wird auf %1 geschrieben</translation>
    </message>
</context>
<context>
    <name>UploadConsole</name>
    <message>
        <source>Older output was dropped: the console keeps the last %L1 characters.</source>
        <translation>Ältere Ausgaben wurden verworfen: Die Konsole behält die letzten %L1 Zeichen.</translation>
    </message>
</context>
<context>
    <name>UploadTexts</name>
    <message>
        <source>An upload to %1 is already running.</source>
        <translation>Auf %1 wird bereits hochgeladen.</translation>
    </message>
    <message>
        <source>An upload to %1 is already running in another Dereriv window, or the port is open there (%2).</source>
        <translation>Auf %1 wird bereits in einem anderen Dereriv-Fenster hochgeladen, oder der Anschluss ist dort geöffnet (%2).</translation>
    </message>
    <message>
        <source>An upload to %1 is already running in another Dereriv window, or another program holds the port.</source>
        <translation>Auf %1 wird bereits in einem anderen Dereriv-Fenster hochgeladen, oder ein anderes Programm belegt den Anschluss.</translation>
    </message>
    <message>
        <source>%1 is in use by another program, %2 (%3).</source>
        <translation>%1 wird von einem anderen Programm belegt: %2 (%3).</translation>
    </message>
    <message>
        <source>The board on %1 was unplugged or replaced while the file was chosen; check the port and press Upload again.</source>
        <translation>Die Platine an %1 wurde abgezogen oder ersetzt, während die Datei gewählt wurde; prüfen Sie den Anschluss und drücken Sie erneut auf Hochladen.</translation>
    </message>
    <message>
        <source>process %1</source>
        <translation>Prozess %1</translation>
    </message>
    <message>
        <source>process %1 of user %2</source>
        <translation>Prozess %1 des Benutzers %2</translation>
    </message>
    <message>
        <source>unknown</source>
        <translation>unbekannt</translation>
    </message>
    <message>
        <source>Not uploading %1: its path holds a control character or a bidirectional control, which would garble avrdude&apos;s output; rename it and press Upload again.</source>
        <translation>%1 wird nicht hochgeladen: Der Pfad enthält ein Steuerzeichen oder ein bidirektionales Steuerzeichen, das die Ausgabe von avrdude verfälschen würde; benennen Sie die Datei um und drücken Sie erneut auf Hochladen.</translation>
    </message>
    <message>
        <source>Not uploading %1: it is not a regular file.</source>
        <translation>%1 wird nicht hochgeladen: Es ist keine reguläre Datei.</translation>
    </message>
    <message>
        <source>Resetting the board on %1 into its bootloader…</source>
        <translation>Die Platine an %1 wird in ihren Bootloader zurückgesetzt…</translation>
    </message>
    <message>
        <source>The board on %1 did not come back in its bootloader within %L2 s: press its reset button twice, then Upload again.</source>
        <translation>Die Platine an %1 ist nicht innerhalb von %L2 s in ihrem Bootloader zurückgekehrt: Drücken Sie zweimal ihre Reset-Taste und dann erneut auf Hochladen.</translation>
    </message>
    <message>
        <source>Could not reset the board on %1 into its bootloader: %2</source>
        <translation>Die Platine an %1 konnte nicht in ihren Bootloader zurückgesetzt werden: %2</translation>
    </message>
    <message>
        <source>Upload to %1 stopped.</source>
        <translation>Hochladen auf %1 gestoppt.</translation>
    </message>
    <message>
        <source>Upload to %1 stopped: the port was removed.</source>
        <translation>Hochladen auf %1 gestoppt: Der Anschluss wurde entfernt.</translation>
    </message>
    <message>
        <source>The lock on %1 was lost: another program may open the board while this upload runs.</source>
        <translation>Die Sperre auf %1 ging verloren: Ein anderes Programm kann die Platine öffnen, während dieses Hochladen läuft.</translation>
    </message>
</context>
</TS>
