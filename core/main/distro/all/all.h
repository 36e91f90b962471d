#pragma once

namespace norrix::distro {

// Runs the start-up registration of every linked component, in one explicit list. Called once,
// before the program entry (and by the unit-test main).
void RegisterAll();

}  // namespace norrix::distro
