import { defineStore } from 'pinia'
import { GetDesktopNoteIDs, PinDesktopNote } from '../bindings/controller.js'

// The uuids of tasks pinned as desktop notes (macOS only), and pinning one.
export const useDesktopNotesStore = defineStore('desktopNotes', {
  state: () => ({ ids: [], revision: 0 }),
  actions: {
    // A failed read keeps the last good list.
    async reload() {
      try {
        const ids = await GetDesktopNoteIDs()
        this.ids = Array.isArray(ids) ? ids : []
        this.revision++
      } catch {
        // the last good list stays
      }
    },
    pin(uuid) {
      return PinDesktopNote(uuid)
    },
  },
})
