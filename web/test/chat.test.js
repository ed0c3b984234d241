import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { dispatch } from '../src/bridge/transport.js'
import { checkedState, deliveryAction, deliveryLabel, historyGroups, journalRow, shownState } from '../src/pro/chat/delivery.js'

const api = vi.hoisted(() => ({
  SendChatRequest: vi.fn(),
  StopChatRequest: vi.fn(async () => null),
  GetChatSubmission: vi.fn(),
  GetConversations: vi.fn(async () => []),
  GetMessages: vi.fn(),
  DeleteConversations: vi.fn(),
  GetConfig: vi.fn(),
  AdoptTaskSuggestion: vi.fn(),
  CreateTodo: vi.fn(),
}))
vi.mock('../src/bindings/proService.js', () => api)
const { useChatStore } = await import('../src/pro/stores/chat.js')

describe('delivery states', () => {
  it.each([
    ['succeeded', '', ''],
    ['', '', ''],
    ['queued', 'pro.delivery_queued', ''],
    ['not_sent', 'pro.delivery_not_sent', 'retry'],
    ['rejected', 'pro.delivery_rejected', 'retry'],
    ['pending_unknown', 'pro.delivery_pending_unknown', 'check'],
  ])('%s', (state, label, action) => {
    expect([deliveryLabel(state), deliveryAction(state)]).toEqual([label, action])
  })
  // A message refused as too large would be refused again: it offers no retry; other refusals do.
  it.each([
    ['not_sent', 'corehost: product pack rejected: ContextTooLarge (rejected)', ''],
    ['rejected', 'product pack rejected: PromptTooLarge', ''],
    ['not_sent', 'product pack rejected: InvalidBudget', 'retry'],
    ['not_sent', 'CHAT_NOT_ACCEPTED: 消息尚未接收，可重试原消息', 'retry'],
    ['rejected', '模型服务拒绝了请求', 'retry'],
    ['pending_unknown', 'product pack rejected: ContextTooLarge', 'check'],
  ])('%s after "%s" offers "%s"', (state, error, action) => {
    expect(deliveryAction(state, error)).toBe(action)
  })
  it.each([
    [{ state: 'running' }, undefined, 'pending_unknown'],
    [{ state: 'queued' }, undefined, 'pending_unknown'],
    [{ state: 'succeeded' }, undefined, 'succeeded'],
    [{ state: 'rejected' }, undefined, 'rejected'],
    [{}, undefined, 'pending_unknown'],
    [null, 'CHAT_NOT_ACCEPTED: 消息尚未接收，可重试原消息', 'not_sent'],
    [null, 'network error', 'pending_unknown'],
  ])('a check answering %j / %s shows %s', (answer, error, state) => {
    expect(checkedState(answer, error)).toBe(state)
  })
  it('shows stored running and queued messages as unconfirmed', () => {
    expect(['running', 'queued', 'not_sent'].map(shownState)).toEqual(['pending_unknown', 'pending_unknown', 'not_sent'])
  })
})

describe('conversation history', () => {
  const at = (s) => new Date(s).toISOString()
  const now = new Date(2026, 11, 17, 0, 0, 30) // half a minute after local midnight
  const list = [
    { id: 1, title: 'Groceries', updatedAt: at(new Date(2026, 11, 16, 23, 59, 59)) },
    { id: 2, title: 'Trip plan', updatedAt: at(new Date(2026, 11, 17, 0, 0, 0)) },
    { id: 3, title: 'groceries again', updatedAt: at(new Date(2026, 11, 11, 0, 0, 0)) },
    { id: 4, title: 'Old', updatedAt: at(new Date(2026, 11, 10, 23, 59, 59)) },
  ]
  it('groups at local midnight into today, the 6 days before and older', () => {
    expect(historyGroups(list, '', now).map((g) => [g.key, g.items.map((c) => c.id)])).toEqual([
      ['today', [2]],
      ['week', [1, 3]],
      ['older', [4]],
    ])
  })
  it('filters titles without regard to case', () => {
    expect(historyGroups(list, ' GROCER', now).flatMap((g) => g.items.map((c) => c.id))).toEqual([1, 3])
  })
})

describe('request journal rows', () => {
  it.each([
    [{ kind: 'model', state: 'completed', authorization: 'managed' }, 'pro.requestModel', 'pro.requestState_completed', false],
    [{ kind: 'tool', state: 'dispatched' }, 'pro.requestTool', 'pro.requestState_dispatched', true],
    [{ kind: 'model', state: 'pending_unknown', authorization: 'byok' }, 'pro.requestModel', 'pro.requestState_pending_unknown', true],
    [{ kind: 'model', state: 'settled' }, 'pro.requestModel', 'pro.requestState_settled', false],
    [{ kind: 'model', state: 'released' }, 'pro.requestModel', 'pro.requestState_released', false],
    // A state the hosted service reports that the page does not know may still change.
    [{ kind: 'model', state: 'pending' }, 'pro.requestModel', 'pro.requestState_other', true],
    [{}, 'pro.requestModel', 'pro.requestState_unknown', false],
  ])('%j', (row, kind, state, unconfirmed) => {
    const r = journalRow(row)
    expect([r.kindKey, r.stateKey, r.unconfirmed]).toEqual([kind, state, unconfirmed])
  })
})

describe('chat requests', () => {
  let chat
  let tasksChanged
  beforeEach(() => {
    setActivePinia(createPinia())
    Object.values(api).forEach((f) => f.mockClear())
    chat = useChatStore()
    tasksChanged = vi.fn()
    chat.start({ tasksChanged })
  })
  const ev = (name, d) => dispatch(`pro:chat:${name}`, d)

  it('holds events that come before the answer and replays them after it', async () => {
    let answer
    api.SendChatRequest.mockImplementation(() => new Promise((r) => (answer = r)))
    await chat.send('  add milk ')
    const [conv, text, requestId] = api.SendChatRequest.mock.calls[0]
    expect([conv, text]).toEqual([0, 'add milk'])
    expect(requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    expect(chat.messages[0].deliveryState).toBe('queued')
    ev('tool', { convId: 7, requestId, phase: 'call', toolName: 'create_todo', toolArgs: '{}' })
    ev('tool', { convId: 7, requestId, phase: 'result', toolName: 'create_todo', toolResult: '{"id":3}' })
    ev('delta', { convId: 7, requestId, content: 'Added ' })
    ev('delta', { data: { convId: 7, requestId, content: '#3.' } })
    ev('delta', { convId: 7, requestId: 'someone-else', content: 'stray' })
    expect(chat.messages.length).toBe(1)
    answer(7)
    await vi.waitFor(() => expect(chat.messages.length).toBe(3))
    expect(chat.messages.map((m) => [m.role, m.status || m.content])).toEqual([
      ['user', 'add milk'],
      ['tool', 'done'],
      ['assistant', 'Added #3.'],
    ])
    expect(tasksChanged).toHaveBeenCalledTimes(1)
    expect(chat.messages[0].deliveryState).toBe('running')
    ev('delta', { convId: 8, requestId, content: 'wrong conversation' })
    ev('done', { convId: 7, requestId })
    expect(chat.messages[2].content).toBe('Added #3.')
    expect([chat.messages[0].deliveryState, chat.running, chat.conversationId]).toEqual(['succeeded', null, 7])
  })

  it('marks a failed tool row and an error event with its state', async () => {
    api.SendChatRequest.mockResolvedValue(5)
    await chat.send('x')
    await vi.waitFor(() => expect(chat.running?.answered).toBe(true))
    const { requestId } = chat.running
    ev('tool', { convId: 5, requestId, phase: 'call', toolName: 'complete_todo' })
    ev('tool', { convId: 5, requestId, phase: 'result', toolName: 'complete_todo', toolResult: '{"error":"task not found"}' })
    ev('error', { convId: 5, requestId, error: 'refused', deliveryState: 'rejected' })
    expect(chat.messages[1].status).toBe('error')
    expect(tasksChanged).not.toHaveBeenCalled()
    expect([chat.messages[0].deliveryState, chat.messages[0].deliveryError]).toEqual(['rejected', 'refused'])
    // Retried with the same id and text: queued until the backend takes it, then running.
    await chat.retry(chat.messages[0])
    expect(api.SendChatRequest.mock.calls[1]).toEqual([5, 'x', requestId])
    await vi.waitFor(() => expect(chat.messages[0].deliveryState).toBe('running'))
  })

  it('does not send again a message refused as too large', async () => {
    api.SendChatRequest.mockResolvedValue(5)
    await chat.send('word '.repeat(100))
    await vi.waitFor(() => expect(chat.running?.answered).toBe(true))
    const { requestId } = chat.running
    ev('error', { convId: 5, requestId, error: 'corehost: product pack rejected: ContextTooLarge (rejected)', deliveryState: 'not_sent' })
    expect(chat.messages[0].deliveryState).toBe('not_sent')
    await chat.retry(chat.messages[0])
    expect(api.SendChatRequest).toHaveBeenCalledTimes(1)
    expect(chat.messages[0].deliveryState).toBe('not_sent')
  })

  it('stops a request before its answer, then stops it on the backend once it is known', async () => {
    let answer
    api.SendChatRequest.mockImplementation(() => new Promise((r) => (answer = r)))
    await chat.send('slow')
    const requestId = api.SendChatRequest.mock.calls[0][2]
    chat.stop()
    expect(chat.messages[0].deliveryState).toBe('pending_unknown')
    answer(9)
    await vi.waitFor(() => expect(api.StopChatRequest).toHaveBeenCalledWith(9, requestId))
  })

  it('asks for the real state when the send fails', async () => {
    api.SendChatRequest.mockRejectedValue(new Error('bridge answered HTTP 502'))
    api.GetChatSubmission.mockRejectedValue(new Error('CHAT_NOT_ACCEPTED: 消息尚未接收，可重试原消息'))
    await chat.send('hello')
    await vi.waitFor(() => expect(chat.messages[0].deliveryState).toBe('not_sent'))
    expect(chat.running).toBeNull()
  })

  it('says in the user\'s words why a send was refused, keeping the text on the message', async () => {
    api.SendChatRequest.mockRejectedValue(new Error('not logged in'))
    api.GetChatSubmission.mockRejectedValue(new Error('CHAT_NOT_ACCEPTED: 消息尚未接收，可重试原消息'))
    await chat.send('hello')
    await vi.waitFor(() => expect(chat.messages[0].deliveryState).toBe('not_sent'))
    expect(chat.notice).toMatchObject({ key: 'assistantErrors.signIn' })
  })

  it('loads a conversation with its delivery states and tool rows', async () => {
    api.GetMessages.mockResolvedValue([
      { role: 'user', content: 'hi', requestId: 'r1', deliveryState: 'running' },
      { role: 'tool', content: '{"metric":"status","data":[]}', toolJson: '{"name":"summarize_todos","args":"{\\"metric\\":\\"status\\"}"}' },
      { role: 'assistant', content: 'ok' },
      { role: 'tool', content: 'not json', toolJson: 'broken' },
    ])
    await chat.load(4)
    expect(chat.messages.map((m) => [m.role, m.deliveryState || m.toolName || m.content])).toEqual([
      ['user', 'pending_unknown'],
      ['tool', 'summarize_todos'],
      ['assistant', 'ok'],
      ['tool', ''],
    ])
    expect(chat.messages[1].toolArgs).toBe('{"metric":"status"}')
  })

  it('says a busy conversation cannot be deleted', async () => {
    api.DeleteConversations.mockRejectedValue(new Error('CONVERSATION_BUSY'))
    expect(await chat.remove([3])).toBe('pro.chatHistory.busy')
  })
})
