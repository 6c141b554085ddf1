/*
 * Settles which service addresses a command uses and records where they came from. chosenApiBase
 * ranks the option above the environment, chosenAddresses expands that base into a full set of
 * endpoints, and effectiveAddresses falls back to the stored settings and then to the built-in
 * default.
 */
#include "cli/endpoints.h"

#include "app/i18n.h"
#include "app/settings.h"
#include "cli/log.h"
#include "core/error.h"

namespace norv::cli {

std::optional<QString> chosenApiBase(const std::optional<QString>& optionValue) {
    if (optionValue) return optionValue;
    // An option given as an empty string has already won above; only an empty variable counts as
    // unset.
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
                // The log keeps the underlying cause, while the user gets a translated text naming
                // the variable that can override the stored address.
                qCInfo(lcCli).noquote()
                    << "the stored service address cannot be used:" << core::logText(e.message());
                throw core::NorvShareError(QStringLiteral("invalid_request"),
                                           app::t(app::interfaceLanguage(),
                                                  QStringLiteral("cli.error.settingsAddress"),
                                                  {{QStringLiteral("variable"), QLatin1String(kApiBaseEnv)}}),
                                           0, false);
            }
        }
    }
    // Also reached when a store exists but holds no settings.
    return Addresses{endpointsFor(std::nullopt), kFromDefault, kFromDefault};
}

} // namespace norv::cli
