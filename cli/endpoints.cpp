#include "cli/endpoints.h"

#include "app/settings.h"
#include "core/error.h"

namespace norv::cli {

std::optional<QString> chosenApiBase(const std::optional<QString>& optionValue) {
    if (optionValue) return optionValue;
    const QString fromEnv = qEnvironmentVariable(kApiBaseEnv);
    if (!fromEnv.isEmpty()) return fromEnv;
    return std::nullopt;
}

std::optional<Addresses> chosenAddresses(const std::optional<QString>& optionValue) {
    const std::optional<QString> base = chosenApiBase(optionValue);
    if (!base) return std::nullopt;
    const QString source = optionValue ? kFromFlag : kFromEnvironment;
    return Addresses{endpointsFor(base), source, source};
}

Addresses effectiveAddresses(const std::optional<Addresses>& chosen, core::KeyValueStore* store) {
    if (chosen) return *chosen;
    if (store) {
        if (const std::optional<app::AppSettings> settings = app::readStoredSettings(*store)) {
            try {
                // The desktop app's own rule, so that both programs talk to the same service.
                return Addresses{app::endpointsFor(*settings), kFromSettings, kFromSettings};
            } catch (const core::NorvShareError& e) {
                throw core::NorvShareError(
                    QStringLiteral("invalid_request"),
                    QStringLiteral("the desktop app's stored settings name an unusable service address (%1); "
                                   "give --api-base or set %2")
                        .arg(e.message(), QLatin1String(kApiBaseEnv)),
                    0, false);
            }
        }
    }
    return Addresses{endpointsFor(std::nullopt), kFromDefault, kFromDefault};
}

} // namespace norv::cli
