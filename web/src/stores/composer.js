import { defineStore } from 'pinia'
import { draftIsEmpty } from '../tasks/composer.js'

// The composer's draft; it lives across navigation until it is submitted or cleared.
export const useComposerStore = defineStore('composer', {
  state: () => ({
    content: '',
    pendingImages: [],
    projectUuid: '',
    plannedDate: '',
    due: '',
    dueDate: '',
    priority: 0,
    reminder: null,
  }),
  getters: {
    isEmpty: (s) => draftIsEmpty(s),
  },
  actions: {
    // Text, images and planning go; the project stays.
    clear() {
      this.content = ''
      this.pendingImages = []
      this.plannedDate = ''
      this.due = ''
      this.dueDate = ''
      this.priority = 0
      this.reminder = null
    },
    // The project follows the view's scope while the draft is empty.
    followScope(projectUuid) {
      if (this.isEmpty) this.projectUuid = projectUuid || ''
    },
  },
})
