#pragma once
// The reason of a failed online call, in the dialog language, as the part of a sentence that
// follows "…：" / "…: ". Technical details (the system's or libcurl's error text, a file name,
// the installer's reason) are shown as they were given.
#include "online/service_fault.h"

#include <QString>

namespace valkyn {

QString serviceFaultReason(const ServiceFault& fault);

// "<lead>：<reason>。" or "<lead>: <reason>." in the dialog language.
QString serviceFaultSentence(const char* chineseLead, const char* englishLead, const ServiceFault& fault);

} // namespace valkyn
