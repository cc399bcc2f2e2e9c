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
        <source>sorvik-view failed to start: %1</source>
        <translation>sorvik-view n’a pas pu démarrer : %1</translation>
    </message>
    <message>
        <source>Mend the cause and restart it. See the log file for details:
%1</source>
        <translation>Corrigez la cause et relancez-le. Consultez le fichier journal pour plus de détails :
%1</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Quitter</translation>
    </message>
    <message>
        <source>Unexpected answer</source>
        <translation>Réponse inattendue</translation>
    </message>
    <message>
        <source>The sensor service answered with something unexpected instead of its server information. No sensors are shown until it sends that information.</source>
        <translation>Le service des capteurs a répondu par un message inattendu au lieu de ses informations de serveur. Aucun capteur n’est affiché tant qu’il n’a pas envoyé ces informations.</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Fermer</translation>
    </message>
    <message>
        <source>It sent: %1

See the log file for details:
%2</source>
        <translation>Il a envoyé : %1

Consultez le fichier journal pour plus de détails :
%2</translation>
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
<context>
    <name>sorvik::view::core::direct_device_poller</name>
    <message>
        <source>Invalid command JSON</source>
        <translation>JSON de commande invalide</translation>
    </message>
    <message>
        <source>Unable to connect to Vareknet host</source>
        <translation>Impossible de se connecter à l’hôte Vareknet</translation>
    </message>
</context>
<context>
    <name>sorvik::view::core::service_device_poller</name>
    <message>
        <source>Command failed</source>
        <translation>La commande a échoué</translation>
    </message>
    <message>
        <source>Not connected to the sensor service: the command was not sent.</source>
        <translation>Pas de connexion au service des capteurs : la commande n’a pas été envoyée.</translation>
    </message>
</context>
<context>
    <name>sorvik::view::ui::about_panel</name>
    <message>
        <source>SorvikView shows live readings of Sorvik sensors.</source>
        <translation>SorvikView affiche les mesures en direct des capteurs Sorvik.</translation>
    </message>
</context>
<context>
    <name>sorvik::view::ui::big_view</name>
    <message>
        <source>The big view is not part of this build yet.</source>
        <translation>Le grand affichage ne fait pas encore partie de cette version.</translation>
    </message>
</context>
<context>
    <name>sorvik::view::ui::config_panel</name>
    <message>
        <source>The configuration tab is not part of this build yet.</source>
        <translation>L’onglet Configuration ne fait pas encore partie de cette version.</translation>
    </message>
</context>
<context>
    <name>sorvik::view::ui::graph_panel</name>
    <message>
        <source>The graph view is not part of this build yet.</source>
        <translation>Le graphique ne fait pas encore partie de cette version.</translation>
    </message>
</context>
<context>
    <name>sorvik::view::ui::logging_panel</name>
    <message>
        <source>Interval logging is not part of this build yet.</source>
        <translation>La journalisation par intervalles ne fait pas encore partie de cette version.</translation>
    </message>
</context>
<context>
    <name>sorvik::view::ui::network_panel</name>
    <message>
        <source>The network tab is not part of this build yet.</source>
        <translation>L’onglet Réseau ne fait pas encore partie de cette version.</translation>
    </message>
</context>
<context>
    <name>sorvik::view::ui::source_panel</name>
    <message>
        <source>Channel</source>
        <translation>Canal</translation>
    </message>
    <message>
        <source>Current</source>
        <translation>Actuel</translation>
    </message>
    <message>
        <source>Unit</source>
        <translation>Unité</translation>
    </message>
    <message>
        <source>No Data</source>
        <translation>Aucune donnée</translation>
    </message>
</context>
</TS>
