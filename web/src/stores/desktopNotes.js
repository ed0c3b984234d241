import { defineStore } from 'pinia'

// The uuids of tasks pinned as desktop notes (macOS only).
export const useDesktopNotesStore = defineStore('desktopNotes', {
  state: () => ({ ids: [], revision: 0 }),
})
