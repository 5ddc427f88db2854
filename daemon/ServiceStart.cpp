// Until their subsystems provide them, these steps have nothing to do.
#include "daemon/ServiceStart.h"

namespace serviceStart {

void resetServiceObjects() {}
void reloadConfiguration() {}
void setUpWriterQueues() {}
void startStatusServer() {}

}  // namespace serviceStart
