import { defineStore } from 'pinia'
import {
  ArchiveCompletedTodoScope,
  ArchiveTodos,
  DeleteArchivedTodos,
  PrepareArchivedTodoDeletion,
  RestoreArchivedTodos,
} from '../bindings/controller.js'

const revisions = (tasks) => JSON.stringify({ items: tasks.map((x) => ({ id: x.id, updatedAt: x.updatedAt })) })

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
    // Archiving, from the task list; an open Archive then reads its pages again.
    async archive(tasks) {
      const result = await ArchiveTodos(revisions(tasks))
      this.changed()
      return result
    },
    async archiveScope(scope) {
      const result = await ArchiveCompletedTodoScope(scope)
      this.changed()
      return result
    },
    // The Archive's own writes; the view reads its pages again itself.
    restore(ids) {
      return RestoreArchivedTodos(ids)
    },
    // Which archived tasks a deletion would touch, for the user to confirm before `remove`.
    prepareDeletion(request) {
      return PrepareArchivedTodoDeletion(request)
    },
    remove(items) {
      return DeleteArchivedTodos(JSON.stringify({ items }))
    },
  },
})

export const useCalendarStore = defineStore('calendar', {
  state: () => ({ searchQuery: '' }),
})
