import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import {
  AddTodo,
  DeleteTodo,
  GetTodos,
  MarkDone,
  PatchTodoIfCurrent,
  RemoveImage,
  RemoveTodoImage,
  ReorderDailyFocus,
  SaveTodoImage,
  SetTodoStatus,
  UpdateTodo,
} from '../bindings/controller.js'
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
  state: () => ({
    tasks: markRaw([]),
    searchQuery: '',
    loader: null,
    revision: 0,
    loaded: false,
    added: 0,
    reloading: markRaw({ running: null, queued: null }),
  }),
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
    // `complete`: false while the list is only the first part of what is loading. `frozen`: the
    // records are frozenTask's already (a copy of the list then costs no call per task).
    setTasks(tasks, { complete = true, frozen = false } = {}) {
      this.tasks = markRaw(frozen ? tasks.slice() : tasks.map(frozenTask))
      if (complete) this.loaded = true
      this.revision++
    },
    // Puts a task in place of the stored one with its id or, when it is new, last, where the
    // backend's order (oldest first) has it; `added` then names it, for the list to show its page.
    upsert(task) {
      const t = frozenTask(task)
      const i = this.tasks.findIndex((x) => x.id === t.id)
      const next = this.tasks.slice()
      if (i >= 0) next[i] = t
      else next.push(t)
      this.tasks = markRaw(next)
      this.revision++
      if (i < 0) this.added = t.id
      return t
    },
    // Looks the few given tasks up in one pass over the list, without a map of all of it.
    upsertMany(tasks) {
      if (!tasks.length) return
      const incoming = new Map()
      for (const task of tasks) incoming.set(task.id, frozenTask(task))
      const next = this.tasks.slice()
      for (let i = 0; i < next.length; i++) {
        const t = incoming.get(next[i].id)
        if (t === undefined) continue
        next[i] = t
        incoming.delete(t.id)
      }
      for (const t of incoming.values()) next.push(t)
      this.tasks = markRaw(next)
      this.revision++
    },
    // Writes `fields` over the revision of the task the caller saw (the backend refuses it when the
    // task changed since) and keeps the answer.
    async patchIfCurrent(task, fields) {
      return this.upsert(await PatchTodoIfCurrent(String(task.id), JSON.stringify(fields), task.updatedAt))
    },
    // The task writes. Each answers the written task and keeps it here, unless `keep` is false: a
    // view that holds a list of its own (and reads it again after every write) leaves the store be.
    kept(task, keep) {
      return keep ? this.upsert(task) : task
    },
    async add(draft, { keep = true } = {}) {
      return this.kept(await AddTodo(JSON.stringify(draft)), keep)
    },
    async setStatus(task, status, { keep = true } = {}) {
      return this.kept(await SetTodoStatus(String(task.id), status), keep)
    },
    async updateContent(task, text, { keep = true } = {}) {
      return this.kept(await UpdateTodo(String(task.id), text), keep)
    },
    async markDone(task) {
      return this.upsert(await MarkDone(String(task.id)))
    },
    async removeImage(task, name) {
      return this.upsert(await RemoveTodoImage(String(task.id), name))
    },
    async deleteTask(task) {
      await DeleteTodo(String(task.id))
      this.remove(task.id)
    },
    // An image saved before its task exists; `dropImage` takes back one whose task never came.
    saveImage(dataUrl) {
      return SaveTodoImage(dataUrl)
    },
    dropImage(name) {
      return RemoveImage(name)
    },
    // The day's focus order; the answer (the reordered tasks) goes back to the focus view's list.
    reorderFocus(day, order) {
      return ReorderDailyFocus(day, JSON.stringify(order.map((x) => ({ id: x.id, updatedAt: x.updatedAt }))))
    },
    // Tasks changed outside the list: the changed records, when known, go in place; otherwise the
    // whole list is read again, once more after a reload that was already running (whose answer
    // may predate the change), however many changes arrive meanwhile.
    tasksChanged(tasks) {
      if (tasks) {
        this.upsertMany(tasks)
        return Promise.resolve(this.tasks)
      }
      const r = this.reloading
      const start = () => {
        r.queued = null
        const p = (r.running = this.fetchTasks())
        const done = () => r.running === p && (r.running = null)
        p.then(done, done)
        return p
      }
      if (!r.running) return start()
      r.queued ||= r.running.then(start, start)
      return r.queued
    },
    // The list up to the first task that goes is copied whole, not task by task.
    remove(ids) {
      const drop = new Set(Array.isArray(ids) ? ids : [ids])
      const tasks = this.tasks
      let i = 0
      while (i < tasks.length && !drop.has(tasks[i].id)) i++
      const next = tasks.slice(0, i)
      for (; i < tasks.length; i++) if (!drop.has(tasks[i].id)) next.push(tasks[i])
      this.tasks = markRaw(next)
      this.revision++
    },
    byId(id) {
      return this.tasks.find((t) => t.id === id)
    },
  },
})
