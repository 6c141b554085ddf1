#pragma once
// Protected secret storage: secrets are sealed before they are written and unsealed when read.
#include <QString>

namespace norv::core {

class SecretSealer {
public:
    virtual ~SecretSealer() = default;
    // A sealed text, recognisable by its prefix.
    virtual QString seal(const QString& plain) = 0;
    // A sealed text opened; a text without the prefix is returned unchanged (it was written
    // before sealing existed and is sealed at its next write). Throws NorvShareError when a
    // sealed text cannot be opened.
    virtual QString unseal(const QString& text) = 0;
    virtual bool isSealed(const QString& text) const = 0;
};

} // namespace norv::core
