// Diagnostic trace of the test engine, off by default; QT_LOGGING_RULES="koru.engine=true"
// turns it on.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(engineTrace)
