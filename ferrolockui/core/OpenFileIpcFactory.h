// Makes the two ends of the open-file request, so that the Controller can be given other ones in tests.
// The caller owns what it gets.
#pragma once

#include <memory>

#include "core/OpenFileClient.h"
#include "core/OpenFileServer.h"

namespace tarvex::flvx {

class OpenFileIpcFactory {
public:
    virtual ~OpenFileIpcFactory() = default;
    virtual std::unique_ptr<OpenFileClient> CreateClient() { return std::make_unique<OpenFileClient>(); }
    // The server is not started; see OpenFileServer for what must happen before Start.
    virtual std::unique_ptr<OpenFileServer> CreateServer() { return std::make_unique<OpenFileServer>(); }
};

}  // namespace tarvex::flvx
