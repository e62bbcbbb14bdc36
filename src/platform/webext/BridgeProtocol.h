#pragma once

#include <cstdint>

// What the UI process and the web-process extension agree on. Both sides include this header, so a
// change here changes both; `version` guards against an extension left over from another build.
namespace platform::bridge_protocol {

// Handed to the extension when a web process starts; an extension of another version stays idle.
inline constexpr std::uint32_t version = 1;

// The isolated script world in which the UI process's user script configures each frame. Page
// script cannot reach this world, so it cannot configure handlers itself.
inline constexpr const char* worldName = "quillon-bridge";

// Defined by the extension in that world; the user script calls it at document start with the JSON
// text of {"self": handlers, "pages": {"<page id in decimal>": handlers, ...}}, where handlers is an
// array of {"name": text, "replies": Boolean}. A page takes the entry of its page id when there is
// one, else "self": a page opened from another runs its opener's script at first.
inline constexpr const char* configureFunction = "quillonBridgeConfigure";

// The user message a frame's post becomes, sent to the frame's own view, with its parameters:
// handler name, body as JSON text, whether it expects a reply, main frame, frame address, and the
// frame origin's protocol, host and port (0: the scheme's default).
inline constexpr const char* postMessageName = "quillon.bridge.post";
inline constexpr const char* postFormat = "(ssbbsssq)";

// The reply to a post with a reply: true and the result as JSON text, or false and the error text.
inline constexpr const char* replyMessageName = "quillon.bridge.reply";
inline constexpr const char* replyFormat = "(bs)";

// Sent to the view when its main frame's page follows a link in that frame, with the link's
// address, before the engine asks the view about the navigation: that navigation is known to be the
// main frame's.
inline constexpr const char* mainFrameLinkMessageName = "quillon.navigation.main-frame-link";
inline constexpr const char* mainFrameLinkFormat = "(s)";

// What the page's promise rejects with when no answer arrives.
inline constexpr const char* notAnswered = "The message was not answered.";

}  // namespace platform::bridge_protocol
