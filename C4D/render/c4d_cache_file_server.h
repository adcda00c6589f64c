#pragma once
// Where a render finds frame files that are not on the local disk: beside
// the render document, else (on a network-render client) fetched by file
// name from the render server into the document's folder.
#include <functional>

#include "Core/io/cache_frame_guard.h"
#include "c4d.h"

namespace nbx {

class C4DCacheFileServer : public CacheFileServer {
public:
    // Asks the render server for the file `name` and stores it as `target`;
    // bound by the render effect to the render's network context and thread.
    using NetworkFetch = std::function<bool(const Filename& name, const Filename& target)>;

    // `document` is the document being rendered (null: nothing is found);
    // `network` is empty unless the host renders as a network client.
    C4DCacheFileServer(BaseDocument* document, NetworkFetch network)
        : document_(document), network_(std::move(network)) {}

    bool fetch(const boost::filesystem::path& remote, boost::filesystem::path& local) override;

private:
    BaseDocument* document_;
    NetworkFetch network_;
};

}  // namespace nbx
