<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR" sourcelanguage="en">
<context>
    <name>sorvik::view::harness</name>
    <message>
        <source>Start failed</source>
        <translation>Échec du démarrage</translation>
    </message>
    <message>
        <source>sorvik-view failed to start and needs to be restarted.</source>
        <translation>sorvik-view n’a pas pu démarrer et doit être relancé.</translation>
    </message>
    <message>
        <source>See the log file for details:
%1</source>
        <translation>Consultez le fichier journal pour plus de détails :
%1</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Quitter</translation>
    </message>
</context>
<context>
    <name>sorvik::view::ui::dashboard</name>
    <message>
        <source>Sources</source>
        <translation>Sources</translation>
    </message>
    <message>
        <source>Logging</source>
        <translation>Journalisation</translation>
    </message>
    <message>
        <source>Big View</source>
        <translation>Grand affichage</translation>
    </message>
    <message>
        <source>Graph View</source>
        <translation>Graphique</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Réseau</translation>
    </message>
    <message>
        <source>Configuration</source>
        <translation>Configuration</translation>
    </message>
    <message>
        <source>About...</source>
        <translation>À propos...</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Quitter</translation>
    </message>
</context>
</TS>
