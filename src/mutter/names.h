// Mutter's names on the session bus: the services, objects, interfaces and members the client
// calls or listens to.
#pragma once

namespace Mutter {

inline constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
inline constexpr const char* kScreenCastInterface = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
inline constexpr const char* kStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";

inline constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
inline constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
inline constexpr const char* kDisplayConfigInterface = "org.gnome.Mutter.DisplayConfig";

// Members.
inline constexpr const char* kCreateSession = "CreateSession";
inline constexpr const char* kRecordMonitor = "RecordMonitor";
inline constexpr const char* kStart = "Start";
inline constexpr const char* kStop = "Stop";
inline constexpr const char* kGetCurrentState = "GetCurrentState";
inline constexpr const char* kParameters = "Parameters";
inline constexpr const char* kStreamAdded = "PipeWireStreamAdded";
inline constexpr const char* kClosed = "Closed";

// Option and parameter keys.
inline constexpr const char* kCursorMode = "cursor-mode";
inline constexpr const char* kPosition = "position";
inline constexpr const char* kSize = "size";

// The bus daemon, which names the owner of Mutter's screen-cast service.
inline constexpr const char* kDaemonName = "org.freedesktop.DBus";
inline constexpr const char* kDaemonPath = "/org/freedesktop/DBus";
inline constexpr const char* kDaemonInterface = "org.freedesktop.DBus";
inline constexpr const char* kGetNameOwner = "GetNameOwner";
inline constexpr const char* kNameOwnerChanged = "NameOwnerChanged";

inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kGet = "Get";

}  // namespace Mutter
