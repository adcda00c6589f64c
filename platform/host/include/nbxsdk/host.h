#pragma once
// The layer's own interface (not part of the host SDK): the registries of
// node and custom data types, the SDK generation the host runs, scene
// files and files written whole.
//
// Registries are filled at start-up and read afterwards; they take a lock,
// so registering from several threads is safe.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nbxsdk/document.h"

namespace nbx::host {

enum class NodeKind { Object, Tag, VideoPost, Preferences, Operator };

// A plug-in node type.
struct NodeType {
    Int32 id = 0;
    NodeKind kind = NodeKind::Object;
    std::string name;
    DataAllocator* alloc = nullptr;
    Int32 info = 0;          // registration flags (OBJECT_CALL_ADDEXECUTION, ...)
    Int32 disklevel = 0;     // handed to NodeData::Read
    std::string description; // the description resource it was registered with ("Ovolume")
    // Entry types of parameters, where a scene's plain integer literal must
    // become a Float (DA_REAL) rather than an Int32.
    std::map<Int32, Int32> param_types;
    // A test host's placeholder for a plug-in's type, so scenes load without
    // the plug-in: a registration of the same id that is no placeholder
    // takes its place (nodes already made keep theirs).
    bool stand_in = false;
};

class NodeRegistry {
public:
    // False when the id is taken (by a plug-in or a built-in type; a
    // placeholder yields to a type that is none) or there is no allocator.
    static Bool add(const NodeType& type);
    static const NodeType* find(Int32 id);
};

class DataTypeRegistry {
public:
    // The class stays owned by the caller and must outlive every value of
    // its type. False when the id is taken; a `stand_in` (see NodeType)
    // yields to a class that is none.
    static Bool add(CustomDataTypeClass* cls, Int32 disklevel, bool stand_in = false);
    static CustomDataTypeClass* find(Int32 id);
    static Int32 disk_level(Int32 id);
};

// The SDK generation the host runs: 15000 (R15) or 2023000. It decides,
// for instance, under which entry a gradient keeps its interpolation.
Int32 host_api();
void set_host_api(Int32 api);
Int32 gradient_interpolation_entry();

// Scene files (JSON, the format every scene, "Autosave.c4d" included, is
// stored in). Errors name the file, the JSON path of the offending value
// (as a JSON pointer, e.g. "/objects/1/tags/0/params/1004") and what is
// wrong; a refused file yields no document.
struct SceneError {
    std::string text;
    // What a file holds that the host keeps without knowing it (a parameter
    // id the description of a plug-in's object or tag does not have, a
    // choice outside its list) or holds to its description's range (a
    // number outside it), each naming the file, the JSON path, the id and
    // the node. A document is made all the same; the host shows them.
    std::vector<std::string> warnings;
};

// `file` names the scene for error texts and sets the document's name and
// folder (none when empty): the folder the file is in, absolute (a relative
// name is taken from the working directory), which is where the scene's
// relative paths (its cache folders) resolve. Only a copy of a document
// (below) names another folder, relative to its own. Sends
// MSG_DOCUMENTINFO (load) to every node.
BaseDocument* load_scene(const std::string& json, const Filename& file, SceneError* error);
BaseDocument* load_scene_file(const Filename& file, SceneError* error);
// Whose name a file the host writes has, which decides what a link under
// it means.
enum class WriteTarget {
    // A name the plug-in or the host makes itself, in a folder others may
    // write (the log's copies, files fetched from a render server): a link
    // or a named pipe under it was put there by someone else, so it is
    // replaced, never followed, and a file left there lends the new one
    // neither its owner nor its mode.
    own_name,
    // A path the user named (a scene to save, --prefs, --keep-log): a link
    // there is the user's, so it stays a link and the file it names (at
    // the end of a chain of links) is the one written whole.
    user_path,
};

// What a save does to the document. Saved as the document, it moves to the
// file once written: its folder and name become the file's, as opening the
// file would set them, and the file names no folder. A copy (the autosave
// in a cache folder) leaves the document where it is, and names the
// document's folder relative to its own, so the copy opened where it was
// written, or where a copy of the whole project puts it, resolves the
// scene's relative paths as the document does.
enum class SaveAs { Document, Copy };
// Sends MSG_DOCUMENTINFO to every node first (about to save) and last (the
// save has ended, written or not; a document saved as the document has
// moved by then). `file` (may be empty: a text that names no folder) is
// where the text will be stored.
Bool save_scene(BaseDocument* doc, const Filename& file, std::string* json, SceneError* error,
                SaveAs as = SaveAs::Document);
Bool save_scene_file(BaseDocument* doc, const Filename& file, WriteTarget target, SceneError* error,
                     SaveAs as = SaveAs::Document);
// The document's text as save_scene makes it, its nodes not told: what it
// holds now, for a mark of what is made of it. It leaves out the moment
// the document shows (its current time), which whatever is made of it at
// its own frames sets for itself: a run leaves the document at its last
// frame, and the same scene opened afresh shows its first. Empty when it
// has no text.
std::string document_text(BaseDocument* doc);

// Files the host writes (scenes, the preferences, log copies, files
// fetched from a render server) are written whole, by the rule the plug-in's
// own files follow too, stated with its guarantees in
// nbxfiles/replacement.h: `fill` writes the bytes into a new temporary
// beside the target, "<name>.tmp-<pid>-<hex>", locked by this writer until
// it is renamed over the target once complete and on disk. So:
// - the target is the old file or the new one, never part of either;
// - a name of the host's own (WriteTarget::own_name) gets the running
//   user's new file (the mode a new file gets in its folder: 0666 less the
//   umask, or what the folder's default ACL gives; or the old file's mode
//   when that is the running user's own, no wider than that ACL), and is
//   replaced itself: a link or a named pipe under it is never followed or
//   waited on;
// - at a user's path (WriteTarget::user_path) a link stays, and the file
//   it names (at the end of a chain of links) is the target; a user's path
//   that names no regular file (a folder, a named pipe, a device) is
//   refused, and stays what it is; a file the running user may not write
//   is refused with the system's reason ("Permission denied"), as writing
//   it in place would be; the new file keeps the old one's mode, owner and
//   group, or the file is refused and stays as it was (a file of another
//   owner, or of a group this user is not in, where this process may not
//   give a new file that owner or group), the reason saying which;
// - no new file has a set-user-ID, set-group-ID or sticky bit;
// - a temporary of the target left by a process killed while writing is
//   removed by the next write of the target;
// - the path is walked by the rule of nbxfiles/path_walk.h: past a folder
//   that users other than its owner may write, a link that is neither the
//   running user's, root's nor that first folder owner's is not followed
//   (on the way, and at a user's path), and the file is refused, the
//   reason naming the link and its owner.
// False, with the file and the system's reason in `why`, when anything
// fails (the target is then as it was); `fill` answers false with errno
// set.
bool write_file_whole(const std::string& target, WriteTarget kind, const std::function<bool(int fd)>& fill,
                      std::string* why);
bool write_file_whole(const std::string& target, WriteTarget kind, const std::string& bytes, std::string* why);
// Makes the folder `path` and the folders missing above it (each 0777
// less the umask), for files to be written into, its links followed by
// the same rule. False with the system's reason in `why` (and the link and
// its owner where one is not followed).
bool make_folders_for_writing(const std::string& path, std::string* why);
// Opens a file the user named to be read (a scene, the preferences, a
// script, a plug-in) without waiting on it: a named pipe would hold the
// host until something wrote into it. Only a regular file is opened (a
// link at the path is the user's and followed); the descriptor then reads
// as usual. -1 otherwise, with the reason in `why`: `"<path>" is a named
// pipe, not a file: it is not read` (and `refused` set) for what is no
// regular file, else `<path>: cannot be opened (<the system's reason>)`.
int open_user_file(const std::string& path, std::string* why, bool* refused = nullptr);
// The whole of a file the user named, opened as open_user_file does; false
// with the reason in `why`. `access`, where given, gets the access of the
// file read, from the descriptor it was read through.
bool read_user_file(const std::string& path, std::string* bytes, std::string* why, bool* refused = nullptr,
                    BaseDocument::FileAccess* access = nullptr);
// Everything `from` reads, written to `to` (both open descriptors); false
// with errno set when a read or a write fails.
bool copy_file_bytes(int from, int to);

// Nodes by path, as scene files name them in links: "/Obj/Child" (names
// escape '/', '@', '[', ']', '#' and the backslash with a backslash; "Name[k]" is the k-th
// sibling of that name), "/Obj@Tag name", "/Obj@5673#0" (the first tag of
// type 5673); "material:Name" is a material and "material:Name#0" the
// shader of its channel 0 ("material:Name[k]" the k-th material of that
// name). find_node answers null (and why) when nothing matches;
// node_path answers "" for nodes without a path (inside caches, render
// settings, documents).
BaseList2D* find_node(BaseDocument* doc, const std::string& path, std::string* why = nullptr);
std::string node_path(const BaseList2D* node);

// Sends a message to every node of the document that can carry plug-in
// code: objects each followed by its tags, then the render effects.
void send_to_all_nodes(BaseDocument* doc, Int32 type, void* data);

// Frees every open document (host shut-down).
void kill_all_documents();

}  // namespace nbx::host
