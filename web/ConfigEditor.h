// The configuration editor's pieces that the page templates insert: the recorder
// settings table and the editor markers ("<!-- key -->" comments naming configuration
// items). Called on a connection's thread while a page is generated.
#pragma once

#include "base/String.h"

class Config;

// The table of the detected recorders with their configurable settings.
String writerSettingsTable(const Config& config);

// The page with every editor marker that names a configuration item replaced by the
// item's form field.
String expandEditorMarkers(const String& page, const Config& config);
