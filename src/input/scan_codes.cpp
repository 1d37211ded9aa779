/*
 * Holds the key table and two lookup arrays built from it at compile time, one from a scan key to
 * its evdev code and one back. Each lookup is a bounds check followed by an array read, and a
 * stored 0 means the key is not mapped. ScanCodeTable hands out the table itself for callers that
 * need the names.
 */
#include "input/scan_codes.h"

#include <array>

namespace morvanta {

namespace {

// Short names keep the table's extended column aligned. E0 marks a key whose scan code follows the
// 0xE0 prefix, which becomes bit 8 of the scan key.
constexpr bool E0 = true;   // extended (the 0xE0 prefix)
constexpr bool no = false;  // not extended

// clang-format off
constexpr ScanCodeEntry kTable[] = {
  // scan ext  evdev  XKB     code
  // --- the main block, row by row ---
  {0x01, no,   1, "ESC",  "Escape"},
  {0x3B, no,  59, "FK01", "F1"},
  {0x3C, no,  60, "FK02", "F2"},
  {0x3D, no,  61, "FK03", "F3"},
  {0x3E, no,  62, "FK04", "F4"},
  {0x3F, no,  63, "FK05", "F5"},
  {0x40, no,  64, "FK06", "F6"},
  {0x41, no,  65, "FK07", "F7"},
  {0x42, no,  66, "FK08", "F8"},
  {0x43, no,  67, "FK09", "F9"},
  {0x44, no,  68, "FK10", "F10"},
  {0x57, no,  87, "FK11", "F11"},
  {0x58, no,  88, "FK12", "F12"},
  {0x29, no,  41, "TLDE", "Backquote"},      // also Hankaku/Zenkaku on JIS
  {0x02, no,   2, "AE01", "Digit1"},
  {0x03, no,   3, "AE02", "Digit2"},
  {0x04, no,   4, "AE03", "Digit3"},
  {0x05, no,   5, "AE04", "Digit4"},
  {0x06, no,   6, "AE05", "Digit5"},
  {0x07, no,   7, "AE06", "Digit6"},
  {0x08, no,   8, "AE07", "Digit7"},
  {0x09, no,   9, "AE08", "Digit8"},
  {0x0A, no,  10, "AE09", "Digit9"},
  {0x0B, no,  11, "AE10", "Digit0"},
  {0x0C, no,  12, "AE11", "Minus"},
  {0x0D, no,  13, "AE12", "Equal"},
  {0x0E, no,  14, "BKSP", "Backspace"},
  {0x0F, no,  15, "TAB",  "Tab"},
  {0x10, no,  16, "AD01", "KeyQ"},
  {0x11, no,  17, "AD02", "KeyW"},
  {0x12, no,  18, "AD03", "KeyE"},
  {0x13, no,  19, "AD04", "KeyR"},
  {0x14, no,  20, "AD05", "KeyT"},
  {0x15, no,  21, "AD06", "KeyY"},
  {0x16, no,  22, "AD07", "KeyU"},
  {0x17, no,  23, "AD08", "KeyI"},
  {0x18, no,  24, "AD09", "KeyO"},
  {0x19, no,  25, "AD10", "KeyP"},
  {0x1A, no,  26, "AD11", "BracketLeft"},
  {0x1B, no,  27, "AD12", "BracketRight"},
  {0x2B, no,  43, "BKSL", "Backslash"},      // the key left of Enter on ISO
  {0x3A, no,  58, "CAPS", "CapsLock"},
  {0x1E, no,  30, "AC01", "KeyA"},
  {0x1F, no,  31, "AC02", "KeyS"},
  {0x20, no,  32, "AC03", "KeyD"},
  {0x21, no,  33, "AC04", "KeyF"},
  {0x22, no,  34, "AC05", "KeyG"},
  {0x23, no,  35, "AC06", "KeyH"},
  {0x24, no,  36, "AC07", "KeyJ"},
  {0x25, no,  37, "AC08", "KeyK"},
  {0x26, no,  38, "AC09", "KeyL"},
  {0x27, no,  39, "AC10", "Semicolon"},
  {0x28, no,  40, "AC11", "Quote"},
  {0x1C, no,  28, "RTRN", "Enter"},
  {0x2A, no,  42, "LFSH", "ShiftLeft"},
  {0x56, no,  86, "LSGT", "IntlBackslash"},  // the 102nd key
  {0x2C, no,  44, "AB01", "KeyZ"},
  {0x2D, no,  45, "AB02", "KeyX"},
  {0x2E, no,  46, "AB03", "KeyC"},
  {0x2F, no,  47, "AB04", "KeyV"},
  {0x30, no,  48, "AB05", "KeyB"},
  {0x31, no,  49, "AB06", "KeyN"},
  {0x32, no,  50, "AB07", "KeyM"},
  {0x33, no,  51, "AB08", "Comma"},
  {0x34, no,  52, "AB09", "Period"},
  {0x35, no,  53, "AB10", "Slash"},
  {0x36, no,  54, "RTSH", "ShiftRight"},
  {0x1D, no,  29, "LCTL", "ControlLeft"},
  {0x5B, E0, 125, "LWIN", "MetaLeft"},
  {0x38, no,  56, "LALT", "AltLeft"},
  {0x39, no,  57, "SPCE", "Space"},
  {0x38, E0, 100, "RALT", "AltRight"},       // AltGr
  {0x5C, E0, 126, "RWIN", "MetaRight"},
  {0x5D, E0, 127, "COMP", "ContextMenu"},
  {0x1D, E0,  97, "RCTL", "ControlRight"},
  // --- above the arrows ---
  {0x37, E0,  99, "PRSC", "PrintScreen"},
  {0x46, no,  70, "SCLK", "ScrollLock"},
  {0x45, no, 119, "PAUS", "Pause"},          // Windows names Pause 0x45 without
  {0x52, E0, 110, "INS",  "Insert"},         // the flag, and NumLock with it
  {0x47, E0, 102, "HOME", "Home"},
  {0x49, E0, 104, "PGUP", "PageUp"},
  {0x53, E0, 111, "DELE", "Delete"},
  {0x4F, E0, 107, "END",  "End"},
  {0x51, E0, 109, "PGDN", "PageDown"},
  // --- arrows ---
  {0x48, E0, 103, "UP",   "ArrowUp"},
  {0x4B, E0, 105, "LEFT", "ArrowLeft"},
  {0x50, E0, 108, "DOWN", "ArrowDown"},
  {0x4D, E0, 106, "RGHT", "ArrowRight"},
  // --- numeric keypad (the host's NumLock decides digit or movement) ---
  {0x45, E0,  69, "NMLK", "NumLock"},
  {0x35, E0,  98, "KPDV", "NumpadDivide"},
  {0x37, no,  55, "KPMU", "NumpadMultiply"},
  {0x4A, no,  74, "KPSU", "NumpadSubtract"},
  {0x47, no,  71, "KP7",  "Numpad7"},
  {0x48, no,  72, "KP8",  "Numpad8"},
  {0x49, no,  73, "KP9",  "Numpad9"},
  {0x4E, no,  78, "KPAD", "NumpadAdd"},
  {0x4B, no,  75, "KP4",  "Numpad4"},
  {0x4C, no,  76, "KP5",  "Numpad5"},
  {0x4D, no,  77, "KP6",  "Numpad6"},
  {0x4F, no,  79, "KP1",  "Numpad1"},
  {0x50, no,  80, "KP2",  "Numpad2"},
  {0x51, no,  81, "KP3",  "Numpad3"},
  {0x1C, E0,  96, "KPEN", "NumpadEnter"},
  {0x52, no,  82, "KP0",  "Numpad0"},
  {0x53, no,  83, "KPDL", "NumpadDecimal"},
  {0x59, no, 117, "KPEQ", "NumpadEqual"},
  {0x7E, no, 121, "I129", "NumpadComma"},    // ABNT keypad "." (alias KPPT)
  // --- international keys ---
  {0x73, no,  89, "AB11", "IntlRo"},         // JIS "\ _", ABNT "/ ?"
  {0x7D, no, 124, "AE13", "IntlYen"},        // JIS "¥ |"
  {0x70, no,  93, "HKTG", "KanaMode"},       // JIS Katakana/Hiragana
  {0x79, no,  92, "HENK", "Convert"},        // JIS Henkan
  {0x7B, no,  94, "MUHE", "NonConvert"},     // JIS Muhenkan
  {0x72, no, 122, "HNGL", "Lang1"},          // Korean Hangul/English
  {0x71, no, 123, "HJCV", "Lang2"},          // Korean Hanja
  // --- F13 to F24 ---
  {0x64, no, 183, "FK13", "F13"},
  {0x65, no, 184, "FK14", "F14"},
  {0x66, no, 185, "FK15", "F15"},
  {0x67, no, 186, "FK16", "F16"},
  {0x68, no, 187, "FK17", "F17"},
  {0x69, no, 188, "FK18", "F18"},
  {0x6A, no, 189, "FK19", "F19"},
  {0x6B, no, 190, "FK20", "F20"},
  {0x6C, no, 191, "FK21", "F21"},
  {0x6D, no, 192, "FK22", "F22"},
  {0x6E, no, 193, "FK23", "F23"},
  {0x76, no, 194, "FK24", "F24"},
  // --- media keys ---
  {0x20, E0, 113, "MUTE", "AudioVolumeMute"},
  {0x2E, E0, 114, "VOL-", "AudioVolumeDown"},
  {0x30, E0, 115, "VOL+", "AudioVolumeUp"},
  {0x19, E0, 163, "I171", "MediaTrackNext"},
  {0x22, E0, 164, "I172", "MediaPlayPause"},
  {0x10, E0, 165, "I173", "MediaTrackPrevious"},
  {0x24, E0, 166, "I174", "MediaStop"},
};
// clang-format on

// Both directions as flat arrays built once from the table.
struct Index {
  // Indexed by scan key: the scan code in bits 0-7 plus bit 8 for the extended flag. The 512 slots
  // cover every value MakeScanKey can produce, the highest being 0x1FF.
  std::array<uint16_t, 512> evdevOfScanKey{};  // 0: none (evdev 0 is KEY_RESERVED)
  // Indexed by evdev code. The table's largest code is 194, so 256 slots hold them all.
  std::array<uint16_t, 256> scanKeyOfEvdev{};  // 0: none (scan code 0 is no key)
  // Runs during constant evaluation because kIndex is constexpr, so an entry whose index fell
  // outside either array would stop the build instead of writing past it.
  constexpr Index() {
    for (const ScanCodeEntry& e : kTable) {
      // Example: AltLeft {0x38, no, 56} lands at slot 0x038 and AltRight {0x38, E0, 100} at slot
      // 0x138, so the two keys sharing a scan code stay apart.
      evdevOfScanKey[MakeScanKey(e.scanCode, e.extended)] = e.evdev;
      // If two lines shared a scan key or an evdev code, the later line would win in that
      // direction, so the two directions agree only while each appears once.
      scanKeyOfEvdev[e.evdev] = MakeScanKey(e.scanCode, e.extended);
    }
  }
};
// Built at compile time, so the lookups read it with no start-up work.
constexpr Index kIndex;

}  // namespace

// The span views the static array, so it stays valid for the whole run.
std::span<const ScanCodeEntry> ScanCodeTable() { return kTable; }

std::optional<uint16_t> EvdevForScanKey(ScanKey key) {
  // ScanKey is 16 bits wide, so values from 512 upward are possible and get nothing back, as does
  // a slot still holding 0. Example: 0x138 gives 100 and 0x038 gives 56.
  if (key >= kIndex.evdevOfScanKey.size() || kIndex.evdevOfScanKey[key] == 0) return std::nullopt;
  return kIndex.evdevOfScanKey[key];
}

std::optional<ScanKey> ScanKeyForEvdev(uint16_t evdev) {
  // Codes from 256 upward and codes with no line, such as 0, give nothing. For example, 100 gives
  // back 0x138.
  if (evdev >= kIndex.scanKeyOfEvdev.size() || kIndex.scanKeyOfEvdev[evdev] == 0) return std::nullopt;
  return kIndex.scanKeyOfEvdev[evdev];
}

}  // namespace morvanta
