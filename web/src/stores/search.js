import { defineStore } from 'pinia'

// Search texts of the Archive and Calendar views, which the navigation bar edits.
export const useTaskArchiveStore = defineStore('taskArchive', {
  state: () => ({ searchQuery: '' }),
})

export const useCalendarStore = defineStore('calendar', {
  state: () => ({ searchQuery: '' }),
})
