#include "enginetrace.h"

Q_LOGGING_CATEGORY(engineTrace, "koru.engine", QtWarningMsg)
