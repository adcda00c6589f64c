#pragma once
// A document's folder and the scene file it is read from or written to.
//
// A document's folder is the folder its file is in, absolute: relative
// paths of the scene (its cache folders) resolve against it, so it never
// depends on the working directory of a later step, and a scene file never
// names its own folder. Only a copy of a document written somewhere else
// (the autosave in a cache folder) names the document's folder, relative
// to its own, so that it resolves as the document does when opened where
// it was written, or where a copy of the whole project puts it.

#include <optional>
#include <string>

#include "../internal.h"

namespace nbx::host::scene {

// The folder `file` is in, absolute (a relative name is taken from the
// working directory), as the system resolves it: its links and ".." steps
// followed as an open of the file follows them; the file's own name is not
// resolved, so a scene that is itself a link is in the link's folder. A
// folder that does not exist is only made normal. Empty for no file.
Filename folder_of(const Filename& file);

// `path` (a document's folder as a scene file gives it) resolved against
// `folder`, the folder of that file; none for an absolute `path`, which a
// scene does not hold.
std::optional<Filename> stored_folder(const std::string& path, const Filename& folder);

// What a copy written into `folder` stores as the document's `document`
// folder: the way from one to the other, or empty when they are the same
// (or either is unknown).
std::string folder_to_store(const Filename& document, const Filename& folder);

}  // namespace nbx::host::scene
