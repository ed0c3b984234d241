// The extension's side of the page, registered with the shell through registerExtension: one
// Pinia store per domain (stores/), each owning its calls and events.
import { useFocusStore } from './stores/focus.js'

export const proExtension = {
  // The backend's focus timer drives the shell's timer store; returns the tracker to stop.
  trackTimer: (deps) => useFocusStore().track(deps),
}
