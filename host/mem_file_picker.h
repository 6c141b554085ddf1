#pragma once
// The Memory page's "Choose file": a native open dialog for one existing text document, offering only
// the four text types the knowledge base accepts.
#include "manage/mem_manager.h"

namespace norv::host {

class DialogMemFilePicker : public manage::MemFilePicker {
public:
    QCoro::Task<std::optional<QString>> pickTextDocument() override;
};

} // namespace norv::host
