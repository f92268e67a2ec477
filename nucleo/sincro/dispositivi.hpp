#pragma once
// The devices: this device's registration with the sync server and its loss, and the device commands, are the
// engine's (Sincro); here the check of a device id the page sends.
#include <string_view>

namespace tessivar::nucleo {

// A device id in one of the usual UUID text forms (32 digits, 36 with hyphens, in braces, after "urn:uuid:").
bool uuid_accettabile(std::string_view id);

}  // namespace tessivar::nucleo
