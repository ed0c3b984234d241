import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const calls = []
const answers = {}
vi.mock('../src/bindings/controller.js', () => {
  const fake = (name) => async (...args) => {
    calls.push([name, ...args])
    const a = answers[name]
    if (a instanceof Error) throw a
    return typeof a === 'function' ? a(...args) : a
  }
  return Object.fromEntries(
    ['GetProjects', 'CreateProject', 'UpdateProject', 'SetProjectState', 'MoveTodos', 'UndoTodoMove'].map((n) => [n, fake(n)]),
  )
})

const { useProjectsStore } = await import('../src/stores/projects.js')

describe('moves with undo', () => {
  let projects
  beforeEach(() => {
    setActivePinia(createPinia())
    projects = useProjectsStore()
    calls.length = 0
  })
  const items = [{ id: 1, updatedAt: 'r1' }, { id: 2, updatedAt: 'r2' }]

  it('a move with a valid expiry offers Undo until then', async () => {
    const expiresAt = new Date(Date.now() + 60000).toISOString()
    answers.MoveTodos = { token: 'tok', expiresAt, tasks: [{ id: 1 }, { id: 2 }] }
    const moved = await projects.move(items, 'p', false)
    expect(moved).toHaveLength(2)
    expect(JSON.parse(calls[0][1])).toEqual({ items, projectUuid: 'p', detach: false })
    expect(projects).toMatchObject({ undoToken: 'tok', notice: 'projects.moved', noticeKind: 'move', noticeCount: 2 })
    expect(projects.undoExpiresAt).toBe(Date.parse(expiresAt))
  })

  it.each([[''], ['garbage'], [null], [undefined]])(
    'a move answered with expiry %j has still moved the tasks: done, without Undo',
    async (expiresAt) => {
      answers.MoveTodos = { token: 'tok', expiresAt, tasks: [{ id: 1 }] }
      await expect(projects.move(items, '', true)).resolves.toEqual([{ id: 1 }])
      expect(projects).toMatchObject({ undoToken: '', notice: 'projects.moved', noticeKind: 'done' })
    },
  )

  it('undo after the expiry is refused in the page without asking the backend', async () => {
    answers.MoveTodos = { token: 'tok', expiresAt: new Date(Date.now() + 60000).toISOString(), tasks: [] }
    await projects.move(items, 'p', false)
    calls.length = 0
    await expect(projects.undo(projects.undoExpiresAt)).rejects.toThrow('undo expired')
    expect(calls).toEqual([])
    expect(projects).toMatchObject({ notice: 'projects.undoFailed', noticeUntil: 0, undoToken: '' })
  })

  it('undo before the expiry sends the token once and shows the result', async () => {
    answers.MoveTodos = { token: 'tok', expiresAt: new Date(Date.now() + 60000).toISOString(), tasks: [] }
    await projects.move(items, 'p', false)
    answers.UndoTodoMove = [{ id: 1 }]
    await projects.undo()
    expect(calls.at(-1)).toEqual(['UndoTodoMove', 'tok'])
    expect(projects).toMatchObject({ notice: 'projects.undone', undoToken: '' })

    await projects.move(items, 'p', false)
    answers.UndoTodoMove = new Error('undo move: task changed; cannot undo this move')
    await expect(projects.undo()).rejects.toThrow('task changed')
    expect(projects).toMatchObject({ notice: 'projects.undoFailed', noticeUntil: 0 })
  })
})
