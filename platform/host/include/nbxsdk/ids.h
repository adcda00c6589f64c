#pragma once
// Numeric ids of the host layer. Where the plug-in relies on a number (a
// node type, a message, a parameter of a host-owned node, a gradient entry)
// it is that number; every other value here is the layer's own and nothing
// outside the layer may depend on it.

#include "nbxsdk/types.h"

// ---- entry types of GeData / BaseContainer ----------------------------------------
constexpr Int32 DA_NIL = 0;
constexpr Int32 DA_BOOL = 10;
constexpr Int32 DA_LONG = 11;       // Int32
constexpr Int32 DA_REAL = 12;       // Float
constexpr Int32 DA_TIME = 13;
constexpr Int32 DA_VECTOR = 14;
constexpr Int32 DA_CONTAINER = 15;
constexpr Int32 DA_STRING = 130;
constexpr Int32 DA_FILENAME = 132;
constexpr Int32 DA_ALIASLINK = 133;
// Custom data types are entry types too: their entry type is their id.

constexpr Int32 NOTOK = -1;
constexpr Int32 STRINGENCODING_UTF8 = 4;

// ---- node types ---------------------------------------------------------------------
constexpr Int32 Opolygon = 5100;
constexpr Int32 Oparticle = 5109;   // standard particle emitter
constexpr Int32 Onull = 90001;
constexpr Int32 Olight = 90002;
constexpr Int32 Ocamera = 90003;
constexpr Int32 Tpolygonselection = 5673;
constexpr Int32 Tuvw = 5671;
constexpr Int32 Tvertexmap = 5682;
constexpr Int32 Ttexture = 5616;
constexpr Int32 Tparticle = 5630;   // the emitter's particle store, made with the emitter
constexpr Int32 Tcompositing = 5637;
constexpr Int32 Xbase = 5707;       // shaders
constexpr Int32 Rbase = 90010;      // render data
constexpr Int32 Dbase = 90011;      // documents

// Objects of other products that scenes may hold: plain objects of their type.
constexpr Int32 ID_TP_PARTICLE_GEOMETRY = 1001414;
constexpr Int32 ID_XP_EMITTER = 1027133;
constexpr Int32 ID_RF_CONTAINER_COPIED = 310005001;
constexpr Int32 ID_RF_CONTAINER_A = 310005002;
constexpr Int32 ID_RF_CONTAINER_B = 310005102;
constexpr Int32 ID_RF_CONTAINER_C = 310005104;

// ---- custom data types --------------------------------------------------------------
constexpr Int32 CUSTOMDATATYPE_GRADIENT = 1000481;
constexpr Int32 CUSTOMDATATYPE_INEXCLUDE_LIST = 1009290;

// Gradient data entries. The interpolation lives under a different entry in
// the two SDK generations the plug-in is built for.
constexpr Int32 GRADIENT_INTERPOLATION_R15 = 1000;     // GRADIENT_INTERPOLATION_*_R15
constexpr Int32 GRADIENT_MODE = 1002;
constexpr Int32 GRADIENT_UNCLAMPED = 1003;
constexpr Int32 GRADIENT_INTERPOLATION_2023 = 1005;    // GRADIENT_INTERPOLATION_*_2023
constexpr Int32 GRADIENT_INTERPOLATION_LINEAR_R15 = 4;
constexpr Int32 GRADIENT_INTERPOLATION_SMOOTH_R15 = 2;
constexpr Int32 GRADIENT_INTERPOLATION_LINEAR_2023 = 3;
constexpr Int32 GRADIENT_INTERPOLATION_SMOOTH_2023 = 2;
constexpr Int32 GRADIENTMODE_COLOR = 0;
constexpr Int32 GRADIENTMODE_COLORALPHA = 2;

// ---- description settings -----------------------------------------------------------
constexpr Int32 DESC_ANIMATE = 10;
constexpr Int32 DESC_CUSTOMGUI = 21;
constexpr Int32 DTYPE_BUTTON = 8;
constexpr Int32 DTYPE_LONG = DA_LONG;
constexpr Int32 DESC_NAME = 1;
constexpr Int32 DESC_SHORT_NAME = 2;
constexpr Int32 DESC_UNIT = 12;
constexpr Int32 DESC_UNIT_LONG = 90400;   // a plain integer
constexpr Int32 DESC_HIDE = 15;           // Bool: the attribute manager does not show the parameter
constexpr Int32 DESC_MIN = 3;             // Float: the least value the attribute manager lets a number take
constexpr Int32 DESC_MAX = 4;             // Float: the greatest
// BaseContainer: the values an int32 parameter takes (ids), each with its
// label (String), in menu order.
constexpr Int32 DESC_CYCLE = 13;
// An Int32 setting the host's gradient interface reads.
constexpr Int32 DESC_GRADIENT_SETTING = 8;
// Data types of description elements that hold no value.
constexpr Int32 DTYPE_GROUP = 1;
// GetDDescription: the node filled the description; the host asks for the
// default values of the parameters too.
constexpr Int32 DESCFLAGS_DESC_LOADED = 2;
constexpr Int32 DESCFLAGS_DESC_NEEDDEFAULTVALUE = 0x20;

// GetDParameter / SetDParameter: set by the node when it handled the value.
constexpr Int32 DESCFLAGS_GET_PARAM_GET = 2;
constexpr Int32 DESCFLAGS_SET_PARAM_SET = 2;

// ---- messages -----------------------------------------------------------------------
constexpr Int32 MSG_DESCRIPTION_COMMAND = 18;
constexpr Int32 MSG_DESCRIPTION_CHECKUPDATE = 19;
constexpr Int32 MSG_DOCUMENTINFO = 1001078;            // payload DocumentInfoData
constexpr Int32 MSG_DOCUMENTINFO_TYPE_LOAD = 1001;     // the document has been loaded
constexpr Int32 MSG_DOCUMENTINFO_TYPE_SAVE_BEFORE = 1004;
constexpr Int32 MSG_DOCUMENTINFO_TYPE_SAVE_AFTER = 1005;  // the save has ended, the file written or not
constexpr Int32 MSG_GETCUSTOMICON = 1001090;

// ---- node bits, dirty flags, registration info ------------------------------------
constexpr Int32 BIT_CONTROLOBJECT = 0x200;
constexpr Int32 DIRTYFLAGS_DATA = 4;
constexpr Int32 OBJECT_PARTICLEMODIFIER = 0x20;

// Parameters of an emitting standard particle emitter (layer ids).
constexpr Int32 PARTICLEOBJECT_BIRTHRATE = 1000;   // Float, particles per second; 0: recorded playback
constexpr Int32 PARTICLEOBJECT_START = 1001;       // BaseTime, first frame of emission (default 0)
constexpr Int32 PARTICLEOBJECT_STOP = 1002;        // BaseTime, last frame of emission (default: the document's end)
constexpr Int32 PARTICLEOBJECT_LIFETIME = 1003;    // BaseTime; 0 or absent: particles live for ever
constexpr Int32 PARTICLEOBJECT_SPEED = 1004;       // Float, units per second along the emitter's z axis
constexpr Int32 PARTICLEOBJECT_SIZEX = 1005;       // Float, width of the emitting rectangle
constexpr Int32 PARTICLEOBJECT_SIZEY = 1006;       // Float, height of the emitting rectangle
constexpr Int32 PARTICLEOBJECT_SEED = 1007;        // Int32, for the spread over the rectangle
constexpr Int32 OBJECT_CALL_ADDEXECUTION = 0x8000;

// ObjectData::Draw results; ObjectData::Execute result.
constexpr Int32 DRAWRESULT_ERROR = 0;
constexpr Int32 DRAWRESULT_OK = 1;
constexpr Int32 DRAWRESULT_SKIP = 2;
// The passes of ObjectData::Draw: every object in the object pass, then
// those that asked for it in the post pass (drawn over the scene).
constexpr Int32 DRAWPASS_OBJECT = 0;
constexpr Int32 DRAWPASS_POST = 4;
// Projections of a view (BaseDraw::GetProjection).
constexpr Int32 Pperspective = 0;
constexpr Int32 Pparallel = 1;
// World preference: an OpenGL editor view draws (Int32 1 while it draws).
constexpr Int32 WPREF_OPENGL_DRAWING = 1008;
constexpr Int32 EXECUTIONRESULT_OK = 0;

// Object modes (editor and render visibility).
constexpr Int32 MODE_ON = 0;
constexpr Int32 MODE_OFF = 1;
constexpr Int32 MODE_UNDEF = 2;

// Key interpolation.
constexpr Int32 CINTERPOLATION_LINEAR = 1;
constexpr Int32 CINTERPOLATION_STEP = 2;

// ---- document and render data entries ----------------------------------------------
constexpr Int32 DOCUMENT_TIME = 1000;
constexpr Int32 DOCUMENT_FPS = 1001;
constexpr Int32 DOCUMENT_MINTIME = 1002;
constexpr Int32 DOCUMENT_MAXTIME = 1003;
constexpr Int32 DOCUMENT_LOOPMINTIME = 1004;
constexpr Int32 DOCUMENT_LOOPMAXTIME = 1005;

constexpr Int32 RDATA_XRES = 5008;          // Float
constexpr Int32 RDATA_YRES = 5009;          // Float
constexpr Int32 RDATA_FRAMEFROM = 5017;     // BaseTime
constexpr Int32 RDATA_FRAMETO = 5018;       // BaseTime
constexpr Int32 RDATA_FRAMERATE = 5020;     // Float
constexpr Int32 RDATA_RENDERENGINE = 5300;  // Int32

// Light and camera settings, kept in the object's container.
constexpr Int32 LIGHT_KIND = 90100;         // LIGHT_KIND_POINT or LIGHT_KIND_DISTANT
constexpr Int32 LIGHT_COLOR = 90101;
constexpr Int32 LIGHT_INTENSITY = 90102;
constexpr Int32 LIGHT_SHADOW = 90103;
constexpr Int32 LIGHT_KIND_POINT = 0;
constexpr Int32 LIGHT_KIND_DISTANT = 1;
constexpr Int32 CAMERA_FOCUS = 90110;
constexpr Int32 CAMERA_APERTURE = 90111;

// ---- rendering ----------------------------------------------------------------------
// VideoPostStruct::vp: which call of the render reaches a render effect.
constexpr Int32 VIDEOPOSTCALL_FRAMESEQUENCE = 1;   // around all frames of a render
constexpr Int32 VIDEOPOSTCALL_INNER = 5;           // around the render of one frame
// VideoPostData::Execute results. ASSETMISSING: the effect has none of
// what it renders at this frame (its files are not there).
constexpr Int32 RENDERRESULT_OK = 0;
constexpr Int32 RENDERRESULT_ASSETMISSING = 2;
constexpr Int32 RENDERRESULT_USERBREAK = 6;
// VideoPostData::GetRenderInfo bits: the effect wants SampleVolume for
// every camera ray, SampleShadow for every shadow ray.
constexpr Int32 VIDEOPOSTINFO_VOLUME = 0x100;
constexpr Int32 VIDEOPOSTINFO_SHADOW = 0x200;
// VideoPostStruct::flags: a render to files or the picture viewer (not the
// editor view).
constexpr Int32 RENDERFLAGS_EXTERNAL = 1;
// The render engine entry of the render data names who renders; this layer
// renders whatever it names.
constexpr Int32 RDATA_RENDERENGINE_STANDARD = 0;
// Message to every node: add the files a render of the document needs to
// the AssetData payload.
constexpr Int32 MSG_GETALLASSETS = 112004;
// The host command that renders the active document's current frame to the
// picture viewer.
constexpr Int32 COMMAND_RENDER_TO_PICTURE_VIEWER = 12099;
constexpr Int32 COMMAND_UNDO = 12105;
// Keyboard shortcuts (GetShortcut).
constexpr Int32 SHORTCUT_QUALIFIER = 0;
constexpr Int32 SHORTCUT_KEY = 10;
constexpr Int32 SHORTCUT_PLUGINID = 1000;
constexpr Int32 QUALIFIER_SHIFT = 1;
constexpr Int32 QUALIFIER_CTRL = 2;
constexpr Int32 QUALIFIER_ALT = 4;
// Light object settings the host's render reads: the object list and how it
// applies (0 the list names what the light reaches, otherwise what it skips).
constexpr Int32 LIGHT_EXCLUSION_LIST = 100000;   // CUSTOMDATATYPE_INEXCLUDE_LIST
constexpr Int32 LIGHT_EXCLUSION_MODE = 100001;   // Int32
// Flags of an entry of a light's object list.
constexpr Int32 LIGHT_EXCLUSION_FLAG_ILLUMINATION = 1;
constexpr Int32 LIGHT_EXCLUSION_FLAG_SHADOW = 4;
// The camera's shutter, as a fraction of a frame.
constexpr Int32 CAMERA_SHUTTER = 1211;

// ---- materials and shaders ------------------------------------------------------------
constexpr Int32 Mmaterial = 5703;
// Texture tag settings: where the material's texture sits on the surface.
constexpr Int32 TEXTURETAG_OFFSETX = 1000;   // Float, offset U
constexpr Int32 TEXTURETAG_OFFSETY = 1001;   // Float, offset V
constexpr Int32 TEXTURETAG_LENGTHX = 1002;   // Float, length U
constexpr Int32 TEXTURETAG_LENGTHY = 1003;   // Float, length V
constexpr Int32 TEXTURETAG_TILE = 1007;      // Bool
constexpr Int32 TEXTURETAG_SEAMLESS = 1008;  // Bool
// Material channels.
constexpr Int32 CHANNEL_COLOR = 0;
constexpr Int32 CHANNEL_LUMINANCE = 1;
constexpr Int32 CHANNEL_TRANSPARENCY = 2;
constexpr Int32 CHANNEL_ALPHA = 7;
// Results of preparing shaders and channel textures for rendering.
constexpr Int32 INITRENDERRESULT_OK = 0;
constexpr Int32 INITRENDERRESULT_OUTOFMEMORY = -100;
// Settings of the layer's test shaders (their containers).
constexpr Int32 NBXSHADER_COLOR = 90300;        // constant: Vector, the colour (white)
constexpr Int32 NBXSHADER_RAMP_AXIS = 90310;    // linear ramp: Int32 0, 1, 2 = the coordinate x, y, z (u, v, w)
constexpr Int32 NBXSHADER_RAMP_START = 90311;   // linear ramp: Float, where the ramp is 0 (0)
constexpr Int32 NBXSHADER_RAMP_END = 90312;     // linear ramp: Float, where the ramp is 1 (1)
constexpr Int32 NBXSHADER_NOISE_SCALE = 90320;  // hash noise: Float, cells per unit (1)
constexpr Int32 NBXSHADER_NOISE_SEED = 90321;   // hash noise: Int32 (0)

// ---- saving -------------------------------------------------------------------------
constexpr Int32 SAVEDOCUMENTFLAGS_AUTOSAVE = 12;       // not in the recent list, marked as autosave
constexpr Int32 FORMAT_NATIVE_SCENE = 1001026;

// ---- the plug-in entry --------------------------------------------------------------
// What the host asks of c4d_main (the layer's values).
constexpr Int32 C4DMAIN_INIT_SYS = 1;    // p1: const NbxHostInterface*, p3: must not be null
constexpr Int32 C4DMAIN_START = 2;
constexpr Int32 C4DMAIN_MESSAGE = 3;     // p1: the message id, p2: its data
constexpr Int32 C4DMAIN_END = 4;
constexpr Int32 C4DMAIN_ERROR_VERSION = -3;   // the host is older than the plug-in's SDK

// Plug-in messages (PluginMessage ids).
constexpr Int32 C4DPL_INIT_SYS = 1;          // load the resources
constexpr Int32 C4DPL_STARTACTIVITY = 1000;  // every plug-in has started
constexpr Int32 C4DPL_ENDACTIVITY = 1001;    // the host is about to end the plug-ins

// What kind of host runs (GeGetVersionType) and what it lacks (GeGetSystemInfo).
constexpr Int32 VERSIONTYPE_GUI = 0;
constexpr Int32 VERSIONTYPE_NET_CLIENT = 4;
constexpr Int32 VERSIONTYPE_COMMANDLINE_R15 = 8;
constexpr Int32 VERSIONTYPE_COMMANDLINE_2023 = 11;
constexpr Int32 SYSTEMINFO_NOGUI = 2;

// Entries of the machine information container (strings).
constexpr Int32 MACHINEINFO_GL_VENDOR = 1006;
constexpr Int32 MACHINEINFO_GL_VERSION = 1007;
constexpr Int32 MACHINEINFO_GL_RENDERER = 1009;
constexpr Int32 MACHINEINFO_GLSL_VERSION = 1030;
constexpr Int32 MACHINEINFO_OS_NAME = 2000;
constexpr Int32 MACHINEINFO_OS_VERSION = 2001;
constexpr Int32 MACHINEINFO_CPU_TYPE = 2002;
constexpr Int32 MACHINEINFO_CPU_NAME = 2003;
constexpr Int32 MACHINEINFO_CPU_FEATURES = 2004;
constexpr Int32 MACHINEINFO_APPLICATION = 3000;

// ---- registration -------------------------------------------------------------------
constexpr Int32 PLUGINFLAG_HIDE = 0x20000000;        // commands: not in menus
constexpr Int32 CUSTOMDATATYPE_INFO_STANDARD = 128;  // custom data types
constexpr Int32 CMD_ENABLED = 0x40000000;            // CommandData::GetState

// ---- events -------------------------------------------------------------------------
constexpr Int32 EVENT_NONE = 0;
constexpr Int32 EVMSG_CHANGE = 604;        // core message after EventAdd: the document changed
// Core messages carry the event's two values under these ids.
constexpr Int32 BFM_CORE_PAR1 = 90200;
constexpr Int32 BFM_CORE_PAR2 = 90201;
constexpr Int32 BFM_CORE_ID = 90202;
// Entry 1 of a timer message: the dialog's timer interval in milliseconds.
constexpr Int32 BFM_TIMER_MESSAGE = 90203;

// ---- threads ------------------------------------------------------------------------
constexpr Int32 THREADMODE_SYNCHRONOUS = 0;   // Main runs on the calling thread
constexpr Int32 THREADMODE_ASYNC = 1;
constexpr Int32 THREADPRIORITY_NORMAL = 0;

// ---- bitmaps and icons --------------------------------------------------------------
constexpr Int32 IMAGERESULT_OK = 1;
constexpr Int32 IMAGERESULT_NOTEXISTING = -1;
constexpr Int32 IMAGERESULT_WRONGTYPE = 2;
constexpr Int32 IMAGERESULT_OUTOFMEMORY = 3;
constexpr Int32 IMAGERESULT_FILEERROR = 4;
constexpr Int32 COLORMODE_RGB = 1;     // SetPixelCnt: three bytes a pixel into the colour
constexpr Int32 COLORMODE_ALPHA = 2;   // SetPixelCnt: one byte a pixel into the alpha channel
constexpr Int32 FILTER_PNG = 1023671;
constexpr Int32 SAVEBIT_ALPHA = 1;
constexpr Int32 ICON_XPRESSO_NODE = 300000136;   // on the host's built-in icon sheet

// ---- dialogs ------------------------------------------------------------------------
constexpr Int32 DLG_TYPE_ASYNC = 20;
// Layout flags of a gadget or group: vertical in the low bits, horizontal
// above them; "fit" fills the cell, "scale" takes a share of spare room.
constexpr Int32 BFV_TOP = 1;
constexpr Int32 BFV_BOTTOM = 2;
constexpr Int32 BFV_FIT = 3;
constexpr Int32 BFV_SCALE = 4;
constexpr Int32 BFV_SCALEFIT = 7;
constexpr Int32 BFH_LEFT = 8;
constexpr Int32 BFH_RIGHT = 16;
constexpr Int32 BFH_FIT = 24;
constexpr Int32 BFH_SCALE = 32;
constexpr Int32 BFH_SCALEFIT = 56;
// Group flags: columns of equal width.
constexpr Int32 BFV_GRIDGROUP_EQUALCOLS = 1;
// Border types of GroupBorder (plain space, or a line drawn inside it).
constexpr Int32 BORDER_NONE = 0;
constexpr Int32 BORDER_THIN_IN = 1;
// User areas: the attach flag for off-screen (double-buffered) drawing.
constexpr Int32 USERAREA_COREMESSAGE = 4;
constexpr Int32 CUSTOMGUI_PROGRESSBAR = 200000265;
// The host's interface colours (DrawSetPen with an id).
constexpr Int32 COLOR_BG = 1000;
constexpr Int32 COLOR_EDGEDK = 1005;
constexpr Int32 COLOR_EDGELT = 1007;
constexpr Int32 COLOR_TEXT = 1010;
constexpr Int32 COLOR_BGEDIT = 1011;
constexpr Int32 COLOR_BGFOCUS = 1012;
// Draw modes of GeUserArea::DrawBitmap.
constexpr Int32 BMP_NORMAL = 0;

// Dialog messages (GeDialog::Message, GeUserArea::Message).
constexpr Int32 BFM_ADJUSTSIZE = 0x66414a44;   // 'fADJ': the window's new size
constexpr Int32 BFM_ADJUSTSIZE_LEFT = 1;
constexpr Int32 BFM_ADJUSTSIZE_TOP = 2;
constexpr Int32 BFM_ADJUSTSIZE_WIDTH = 3;
constexpr Int32 BFM_ADJUSTSIZE_HEIGHT = 4;
constexpr Int32 BFM_CORE_MESSAGE = 90210;      // a core message, its id under BFM_CORE_ID
// A gadget's value changed: a custom GUI tells its parent (SendParentMessage)
// with its gadget id and its value.
constexpr Int32 BFM_ACTION = 90211;
constexpr Int32 BFM_ACTION_ID = 0x6d656964;     // 'meid'
constexpr Int32 BFM_ACTION_VALUE = 0x6d657661;  // 'meva'
// Input a user area did not take, passed to its dialog with the gadget id
// under BFM_ACTION_ID.
constexpr Int32 BFM_INPUT = 90212;
constexpr Int32 BFM_INPUT_DEVICE = 90220;
constexpr Int32 BFM_INPUT_MOUSE = 90221;
constexpr Int32 BFM_INPUT_KEYBOARD = 90222;
constexpr Int32 BFM_INPUT_CHANNEL = 90223;      // mouse button, or the key code
constexpr Int32 BFM_INPUT_MOUSELEFT = 90224;
constexpr Int32 BFM_INPUT_MOUSERIGHT = 90225;
constexpr Int32 BFM_INPUT_X = 90226;            // local to the area
constexpr Int32 BFM_INPUT_Y = 90227;
constexpr Int32 BFM_INPUT_QUALIFIER = 90228;    // shift 1, control 2, alt 4

// ---- XPresso ------------------------------------------------------------------------
constexpr Int32 ID_GV_OPCLASS_TYPE_GENERAL = 1001111;
