import { defineStore } from 'pinia'
import {
  CreateProject,
  GetProjects,
  MoveTodos,
  SetProjectState,
  UndoTodoMove,
  UpdateProject,
} from '../bindings/controller.js'
import { errorText } from '../bridge/transport.js'

export const UNDO_WINDOW_MS = 60 * 1000

// Projects, and the state of moving tasks between them with undo.
export const useProjectsStore = defineStore('projects', {
  state: () => ({
    projects: [],
    loading: false,
    loadError: '',
    editor: null,
    moveItems: [],
    undoToken: '',
    undoExpiresAt: 0,
    undoPending: false,
    undoStartedAt: 0,
    notice: '',
    noticeKind: '',
    noticeCount: 0,
    noticeUntil: 0,
    archivedVisible: false,
  }),
  getters: {
    active: (s) => s.projects.filter((p) => !p.archived && !p.pending),
    archived: (s) => s.projects.filter((p) => p.archived),
    archivedUuids: (s) => new Set(s.projects.filter((p) => p.archived && !p.pending).map((p) => p.uuid)),
  },
  actions: {
    async load() {
      this.loading = true
      try {
        const list = await GetProjects()
        this.projects = Array.isArray(list) ? list.map(projectView) : []
        this.loadError = ''
      } catch (err) {
        this.loadError = errorText(err)
      } finally {
        this.loading = false
      }
    },
    byUuid(uuid) {
      return this.projects.find((p) => p.uuid === uuid)
    },
    async save({ uuid, name, goal }) {
      const saved = uuid ? await UpdateProject(uuid, JSON.stringify({ name, goal })) : await CreateProject(name, goal)
      await this.load()
      return projectView(saved)
    },
    async setState(uuid, state) {
      const saved = await SetProjectState(uuid, state)
      await this.load()
      return projectView(saved)
    },
    // Moves tasks; answers the moved tasks. An answer without a valid expiry has still moved them:
    // the move then stands without Undo.
    async move(items, projectUuid, detach) {
      const res = await MoveTodos(JSON.stringify({ items, projectUuid, detach }))
      const tasks = Array.isArray(res?.tasks) ? res.tasks : []
      const expires = Date.parse(res?.expiresAt ?? '')
      const token = typeof res?.token === 'string' ? res.token : ''
      if (Number.isFinite(expires) && token) {
        this.undoToken = token
        this.undoExpiresAt = expires
        this.undoStartedAt = Date.now()
        this.showNotice('projects.moved', 'move', expires, items.length)
      } else {
        this.undoToken = ''
        this.undoExpiresAt = 0
        this.showNotice('projects.moved', 'done', Date.now() + 3000, items.length)
      }
      return tasks
    },
    // Undo before the expiry only; after it the page refuses without asking the backend.
    async undo(now = Date.now()) {
      if (!this.undoToken || this.undoPending) return null
      if (now >= this.undoExpiresAt) {
        this.undoToken = ''
        this.showNotice('projects.undoFailed', 'error', 0)
        throw new Error('undo expired')
      }
      this.undoPending = true
      try {
        const tasks = await UndoTodoMove(this.undoToken)
        this.undoToken = ''
        this.showNotice('projects.undone', 'success', Date.now() + 3000)
        return Array.isArray(tasks) ? tasks : []
      } catch (err) {
        this.undoToken = ''
        this.showNotice('projects.undoFailed', 'error', 0)
        throw err
      } finally {
        this.undoPending = false
      }
    },
    // until 0: shown until dismissed.
    showNotice(key, kind, until, count = 0) {
      this.notice = key
      this.noticeKind = kind
      this.noticeUntil = until
      this.noticeCount = count
    },
    dismissNotice() {
      this.notice = ''
      this.noticeKind = ''
      this.noticeUntil = 0
      if (this.undoToken) this.undoToken = ''
    },
  },
})

function projectView(p) {
  const v = p && typeof p === 'object' ? p : {}
  return {
    id: Number(v.id) || 0,
    uuid: String(v.uuid ?? ''),
    name: String(v.name ?? ''),
    goal: String(v.goal ?? ''),
    sortOrder: Number(v.sortOrder) || 0,
    archived: v.archived === true,
    pending: v.pending === true,
    updatedAt: String(v.updatedAt ?? ''),
  }
}
