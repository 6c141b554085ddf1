// Route groups of the memory listener and of the share service's administrator memory routes.
#pragma once

#include "server/mem_service.h"

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>

namespace norv::server {

// Users' memories and documents under /api/v1 of the memory origin (share-service access tokens).
void registerMemUserRoutes(httplib::Server& http, MemService& mem);
// The memory service's own administrator routes (/api/v1/admin/memories…, /api/v1/admin/documents…),
// reachable only with the admin key header.
void registerMemAdminRoutes(httplib::Server& http, MemService& mem);

// Where the share service's /api/v1/admin/mem/… routes forward to. Set once the memory listener is bound
// (its port may be chosen at start); empty base or key: the routes answer 503 "MEM_ADMIN_UNAVAILABLE".
class MemUpstream {
public:
    void configure(std::string apiBase, std::string adminKey);
    // Both set, or false.
    bool get(std::string& apiBase, std::string& adminKey) const;

private:
    mutable std::mutex mutex_;
    std::string apiBase_;
    std::string adminKey_;
};

// The share service's administrator memory routes: administrators only, forwarded to the memory service.
void registerMemForwardRoutes(httplib::Server& http, ShareService& service,
                              std::shared_ptr<MemUpstream> upstream);

} // namespace norv::server
