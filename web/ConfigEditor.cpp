#include "web/ConfigEditor.h"

// Placeholders until the editor's fields are built: no table, markers stay.
String writerSettingsTable(const Config&) { return emptyString; }

String expandEditorMarkers(const String& page, const Config&) { return page; }
