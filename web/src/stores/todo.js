import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import { GetTodos } from '../bindings/controller.js'
import { Task } from '../bridge/models.js'

// Tasks are kept as frozen records in a plain array that a change replaces as a whole (so a
// hundred thousand loaded tasks cost no reactive proxies, and reading them costs no tracking), and
// `revision` counts every change of the list.
export function frozenTask(t) {
  return Object.freeze(t instanceof Task ? t : new Task(t))
}

// The loaded tasks and the task list's search text. A view may attach its own loader, which
// fetchTasks then calls instead of the default; such a loader fills the store itself. `loaded`
// turns true with the first whole list: counts read before it would be wrong.
export const useTodoStore = defineStore('todo', {
  state: () => ({ tasks: markRaw([]), searchQuery: '', loader: null, revision: 0, loaded: false }),
  actions: {
    setLoader(loader) {
      this.loader = loader ? markRaw(loader) : null
    },
    async fetchTasks() {
      if (this.loader) return this.loader()
      const tasks = await GetTodos()
      this.setTasks(tasks)
      return this.tasks
    },
    // `complete`: false while the list is only the first part of what is loading.
    setTasks(tasks, { complete = true } = {}) {
      this.tasks = markRaw(tasks.map(frozenTask))
      if (complete) this.loaded = true
      this.revision++
    },
    // Puts a task in place of the stored one with its id, or at the top when it is new.
    upsert(task) {
      const t = frozenTask(task)
      const i = this.tasks.findIndex((x) => x.id === t.id)
      let next
      if (i >= 0) {
        next = this.tasks.slice()
        next[i] = t
      } else next = [t, ...this.tasks]
      this.tasks = markRaw(next)
      this.revision++
      return t
    },
    upsertMany(tasks) {
      if (!tasks.length) return
      const at = new Map(this.tasks.map((t, i) => [t.id, i]))
      const next = this.tasks.slice()
      for (const task of tasks) {
        const t = frozenTask(task)
        const i = at.get(t.id)
        if (i === undefined) {
          at.set(t.id, next.length)
          next.push(t)
        } else next[i] = t
      }
      this.tasks = markRaw(next)
      this.revision++
    },
    remove(ids) {
      const drop = new Set(Array.isArray(ids) ? ids : [ids])
      this.tasks = markRaw(this.tasks.filter((t) => !drop.has(t.id)))
      this.revision++
    },
    byId(id) {
      return this.tasks.find((t) => t.id === id)
    },
  },
})
