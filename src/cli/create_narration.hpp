#pragma once

// The words of hub creation on standard error: the narration of each creation event, including
// the authorization request somebody has to accept.

#include <chrono>
#include <optional>
#include <string>

#include "core/create/create_options.hpp"
#include "core/progress.hpp"

namespace zimbrel::cli {

using core::CreationEvent;

// What `hub create` hands to creation and to its preview.
using HubCreateRequest = core::CreateOptions;

// The answers of a new hub as a table, before anything happens; the template row only when a
// template is named.
void print_create_answers(const HubCreateRequest& request, const std::optional<std::string>& template_name);

// "Waiting for it to be accepted… {m}m{ss}s left" for the time left, in whole seconds.
std::string acceptance_wait_text(std::chrono::duration<double> remaining);

// Prints one creation event. For the acceptance request it opens the verification address in a
// browser when `may_open` is set; the waiting line rewrites itself on a terminal; `Finished`
// prints nothing.
void print_create_progress(CreationEvent event, bool may_open);

// What became of the mesh key and the health reporter at the end of a creation or authorization:
// `asked` a key was asked of the coordination server, `granted` it gave one, `reporter` the hub
// reports its health, `joining` the stack was started and joins the mesh now.
void print_mesh_key_outcome(bool asked, bool granted, bool reporter, bool joining);

}  // namespace zimbrel::cli
