import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

vi.mock('../src/bindings/controller.js', () => ({
  AddTodo: vi.fn(async () => ({ id: 9, content: 'new' })),
  SetTodoStatus: vi.fn(async (id, status) => ({ id: Number(id), content: 'a', isDone: status === 'completed' })),
  UpdateTodo: vi.fn(async (id, text) => ({ id: Number(id), content: text })),
}))
const api = await import('../src/bindings/controller.js')
const { useTodoStore } = await import('../src/stores/todo.js')

// A view with a list of its own (the focus view reloads when the store's revision moves) writes with
// `keep: false`; the task list's own writes put the answer in place.
describe('task writes', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    vi.clearAllMocks()
  })

  it.each([
    ['add', (s, o) => s.add({ content: 'new' }, o), api.AddTodo, ['{"content":"new"}'], { id: 9, content: 'new' }],
    ['status', (s, o) => s.setStatus({ id: 1 }, 'completed', o), api.SetTodoStatus, ['1', 'completed'], { id: 1, isDone: true }],
    ['content', (s, o) => s.updateContent({ id: 1 }, 'b', o), api.UpdateTodo, ['1', 'b'], { id: 1, content: 'b' }],
  ])('%s: the answer is kept unless the caller keeps its own list', async (_, write, call, args, answer) => {
    for (const keep of [false, true]) {
      const store = useTodoStore()
      store.setTasks([{ id: 1, content: 'a' }])
      const before = store.revision
      const got = await write(store, keep ? undefined : { keep: false })
      expect(call).toHaveBeenLastCalledWith(...args)
      expect(got).toMatchObject(answer)
      expect(store.revision).toBe(keep ? before + 1 : before)
      if (keep) expect(store.byId(answer.id)).toMatchObject(answer)
      else expect(store.tasks.map((t) => [t.id, t.content, t.isDone])).toEqual([[1, 'a', false]])
    }
  })
})
