#pragma once
// Diagnostics of the share core: named events with a map of fields, handed to whoever embeds it.
// Tokens, claim tokens and passwords never go into the fields.
#include <QString>
#include <QVariantMap>
#include <functional>

namespace norv::core {

struct ShareLogger {
    using Sink = std::function<void(const QString& event, const QVariantMap& fields)>;
    Sink debug;
    Sink warn;
    Sink error;

    // The same calls, doing nothing for a level nobody listens to.
    void logDebug(const QString& event, const QVariantMap& fields = {}) const {
        if (debug) debug(event, fields);
    }
    void logWarn(const QString& event, const QVariantMap& fields = {}) const {
        if (warn) warn(event, fields);
    }
    void logError(const QString& event, const QVariantMap& fields = {}) const {
        if (error) error(event, fields);
    }
};

} // namespace norv::core
