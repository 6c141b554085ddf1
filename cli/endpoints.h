#pragma once
// Where the CLI finds the service: --api-base, else NORV_SHARE_API_BASE, else the address the desktop
// app's stored settings name, else the build's. The addresses that follow from an API base are
// core::endpointsFor's (app::endpointsFor's for stored settings, which may name a refresh endpoint).
#include "core/endpoints.h"
#include "core/kv_store.h"

#include <QString>
#include <optional>

namespace norv::cli {

using core::Endpoints;
using core::endpointsFor;

inline constexpr char kApiBaseEnv[] = "NORV_SHARE_API_BASE";

// Where an address came from, as `config` reports it.
inline const QString kFromFlag = QStringLiteral("flag");
inline const QString kFromEnvironment = QStringLiteral("environment");
inline const QString kFromSettings = QStringLiteral("settings");
inline const QString kFromDefault = QStringLiteral("default");

struct Addresses {
    Endpoints endpoints;
    QString apiBaseSource;    // the share pages and the console follow the API base
    QString refreshUrlSource; // "settings" also when the stored settings name their own endpoint
};

// The API base chosen by an option value or, without one, by NORV_SHARE_API_BASE (when not empty).
std::optional<QString> chosenApiBase(const std::optional<QString>& optionValue);

// The addresses of --api-base (optionValue) or NORV_SHARE_API_BASE; nothing when neither is given.
// Throws NorvShareError (reason apiBaseInvalid) for a malformed base.
std::optional<Addresses> chosenAddresses(const std::optional<QString>& optionValue);

// The addresses to use: the chosen ones, else those of the stored settings (read, never written),
// else the build's. `store` is null when there is no data folder yet. Throws NorvShareError when the
// store cannot be read or the stored API base is unusable.
Addresses effectiveAddresses(const std::optional<Addresses>& chosen, core::KeyValueStore* store);

} // namespace norv::cli
