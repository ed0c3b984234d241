import { defineStore } from 'pinia'

// The Archive view's pages and search text (the navigation bar edits the search). `revision` moves
// whenever tasks were archived elsewhere, so an open Archive knows to reload.
export const useTaskArchiveStore = defineStore('taskArchive', {
  state: () => ({
    rows: [],
    parentNames: {},
    total: 0,
    nextOffset: -1,
    retryOffset: 0,
    searchQuery: '',
    loading: false,
    failed: false,
    loaded: false,
    revision: 0,
  }),
  actions: {
    changed() {
      this.revision++
    },
  },
})

export const useCalendarStore = defineStore('calendar', {
  state: () => ({ searchQuery: '' }),
})
