// The assistant panel's conversation: one request at a time, its "pro:chat:*" events applied only
// while they belong to it (those that arrive before SendChatRequest answers are held and replayed
// after it), delivery states with retry and check, and the conversation list.
import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import { on } from '../../bridge/transport.js'
import { errorText } from '../../bridge/transport.js'
import { eventPayload } from '../../tasks/composer.js'
import {
  AdoptTaskSuggestion,
  CreateTodo,
  DeleteConversations,
  GetChatSubmission,
  GetConfig,
  GetConversations,
  GetMessages,
  SendChatRequest,
  StopChatRequest,
} from '../../bindings/proService.js'
import { checkedState, deliveryAction, shownState } from '../chat/delivery.js'
import { isPrivacyError } from '../settings/connection.js'
import { assistantFailure } from '../assistant/failures.js'

const TASK_TOOLS = ['create_todo', 'update_todo', 'reopen_todo', 'complete_todo']
let keySeq = 0
const nextKey = () => `m${++keySeq}`

function parseJson(text) {
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}
// A tool's result failed when it is a JSON object with a text `error`.
const toolFailed = (result) => {
  const r = parseJson(result)
  return !!r && typeof r === 'object' && typeof r.error === 'string'
}
// The unique, non-empty trimmed suggestions of a breakdown's result.
function breakdownOf(result) {
  const r = parseJson(result)
  if (!r || typeof r !== 'object' || !Array.isArray(r.suggestions)) return null
  const seen = new Set()
  const suggestions = []
  for (const s of r.suggestions) {
    const text = (typeof s === 'string' ? s : s?.content || '').trim()
    if (text && !seen.has(text)) seen.add(text) && suggestions.push(text)
  }
  if (!suggestions.length) return null
  return { suggestions, previewId: typeof r.previewId === 'string' ? r.previewId : '', drafts: Array.isArray(r.drafts) ? r.drafts : [] }
}

// A stored message as the panel keeps it.
export function shownMessage(m) {
  if (m.role === 'tool') {
    const tool = parseJson(m.toolJson) || {}
    return {
      key: nextKey(),
      role: 'tool',
      content: '',
      status: toolFailed(m.content) ? 'error' : 'done',
      toolName: String(tool.name || ''),
      toolArgs: String(tool.args || ''),
      toolResult: String(m.content || ''),
    }
  }
  const out = { key: nextKey(), role: m.role === 'user' ? 'user' : 'assistant', content: String(m.content || '') }
  if (out.role === 'user') {
    out.requestId = String(m.requestId || '')
    out.deliveryState = shownState(m.deliveryState)
    out.deliveryError = String(m.deliveryError || '')
  }
  return out
}

export const useChatStore = defineStore('proChat', {
  state: () => ({
    conversationId: 0,
    messages: [],
    running: null, // {requestId, convId, answered, held, message}
    conversations: [],
    config: null,
    configError: '',
    notice: '', // a message key, {key, params} or text shown above the input
    privacyRequired: false,
  }),
  getters: {
    ready(state) {
      const c = state.config
      if (!c) return false
      if (c.provider === 'hosted') return true
      return !!(c.baseUrl && c.model && c.hasKey && !c.keyringError)
    },
    busyConversation: (state) => (state.running ? state.running.convId : 0),
  },
  actions: {
    // Follows the chat events; `deps.tasksChanged` reloads the task list. Returns the function
    // that ends it.
    start(deps = {}) {
      this.deps = markRaw(deps)
      const offs = ['pro:chat:delta', 'pro:chat:tool', 'pro:chat:done', 'pro:chat:error'].map((name) =>
        on(name, (d) => this.onEvent(name, eventPayload(d, 'requestId'))),
      )
      return () => offs.forEach((off) => off())
    },
    async open() {
      try {
        this.config = await GetConfig()
        this.configError = ''
      } catch (err) {
        this.config = null
        this.configError = errorText(err)
      }
      await this.loadConversations()
    },
    async loadConversations() {
      try {
        const list = await GetConversations()
        this.conversations = Array.isArray(list) ? list : []
      } catch (err) {
        console.warn('conversations:', errorText(err))
      }
    },
    failed(err) {
      const text = errorText(err)
      if (isPrivacyError(text)) {
        this.privacyRequired = true
        this.notice = 'aiPrivacy.required'
      } else {
        const f = assistantFailure(text)
        this.notice = { key: f.key, params: f.params }
      }
    },
    // A new conversation: a running request stops.
    reset() {
      this.stop()
      this.conversationId = 0
      this.messages = []
      this.notice = ''
    },
    async send(text) {
      const content = String(text || '').trim()
      if (!content || this.running) return false
      const message = { key: nextKey(), role: 'user', content, requestId: crypto.randomUUID(), deliveryState: 'queued', deliveryError: '' }
      this.messages.push(message)
      this.submit(this.messages[this.messages.length - 1])
      return true
    },
    // Sends a user message (new, or again with its request id).
    async submit(message) {
      this.notice = ''
      message.deliveryState = 'queued'
      message.deliveryError = ''
      this.running = { requestId: message.requestId, convId: this.conversationId, answered: false, held: [], message }
      // The store's own (reactive) copy, so that later comparisons see the same object.
      const run = this.running
      let convId
      try {
        convId = await SendChatRequest(this.conversationId, message.content, message.requestId)
      } catch (err) {
        if (this.running !== run) return
        this.running = null
        message.deliveryState = 'pending_unknown'
        message.deliveryError = errorText(err)
        this.failed(err)
        await this.check(message)
        return
      }
      if (this.running !== run) {
        // Stopped or started over meanwhile.
        StopChatRequest(Number(convId) || 0, message.requestId).catch(() => {})
        return
      }
      run.convId = Number(convId) || 0
      this.conversationId = run.convId
      run.answered = true
      // Accepted: the turn runs now (events held meanwhile may already have settled it).
      if (message.deliveryState === 'queued') message.deliveryState = 'running'
      for (const [name, d] of run.held.splice(0)) this.apply(run, name, d)
      this.loadConversations()
    },
    onEvent(name, d) {
      const run = this.running
      if (!run || !d || typeof d !== 'object' || d.requestId !== run.requestId) return
      if (!run.answered) {
        run.held.push([name, d])
        return
      }
      if (Number(d.convId) !== run.convId) return
      this.apply(run, name, d)
    },
    apply(run, name, d) {
      if (this.running !== run) return
      if (name === 'pro:chat:delta') {
        const last = this.messages[this.messages.length - 1]
        if (last && last.role === 'assistant') last.content += String(d.content || '')
        else this.messages.push({ key: nextKey(), role: 'assistant', content: String(d.content || '') })
      } else if (name === 'pro:chat:tool') this.applyTool(d)
      else if (name === 'pro:chat:done') {
        run.message.deliveryState = 'succeeded'
        this.running = null
        this.loadConversations()
      } else if (name === 'pro:chat:error') {
        run.message.deliveryState = String(d.deliveryState || 'pending_unknown')
        run.message.deliveryError = String(d.error || '')
        this.running = null
        if (isPrivacyError(d.error)) this.failed(d.error)
        this.loadConversations()
      }
    },
    applyTool(d) {
      const toolName = String(d.toolName || '')
      if (d.phase === 'call') {
        this.messages.push({ key: nextKey(), role: 'tool', content: '', status: 'running', toolName, toolArgs: String(d.toolArgs || ''), toolResult: '' })
        return
      }
      const row = [...this.messages].reverse().find((m) => m.role === 'tool' && m.status === 'running' && m.toolName === toolName)
      if (!row) return
      row.toolResult = String(d.toolResult || '')
      row.status = toolFailed(row.toolResult) ? 'error' : 'done'
      if (row.status !== 'done') return
      if (TASK_TOOLS.includes(toolName)) this.deps?.tasksChanged?.()
      if (toolName === 'breakdown_todo') {
        const b = breakdownOf(row.toolResult)
        if (b) this.messages.push({ key: nextKey(), role: 'suggestion', content: '', ...b, adopted: [], adopting: -1, adoptingAll: false })
      }
    },
    // Stops the running request; what it did is not known until checked.
    stop() {
      const run = this.running
      if (!run) return
      this.running = null
      run.message.deliveryState = 'pending_unknown'
      if (run.answered) StopChatRequest(run.convId, run.requestId).catch((err) => console.warn('stop:', errorText(err)))
    },
    retry(message) {
      if (this.running || deliveryAction(message.deliveryState, message.deliveryError) !== 'retry') return
      this.submit(message)
    },
    // Asks the backend for the message's real state (and its conversation).
    async check(message) {
      try {
        const sub = await GetChatSubmission(message.requestId)
        message.deliveryState = checkedState(sub)
        message.deliveryError = String(sub?.error || '')
        if (!this.conversationId && sub?.conversationId) this.conversationId = Number(sub.conversationId)
      } catch (err) {
        message.deliveryState = checkedState(null, errorText(err))
      }
    },
    async load(id) {
      if (this.running) this.stop()
      try {
        const list = await GetMessages(id)
        this.conversationId = id
        this.messages = (Array.isArray(list) ? list : []).map(shownMessage)
        this.notice = ''
      } catch (err) {
        this.failed(err)
      }
    },
    // Deletes conversations; answers the failure text's key or text, or "".
    async remove(ids) {
      try {
        await DeleteConversations(ids)
      } catch (err) {
        const text = errorText(err)
        return text.includes('CONVERSATION_BUSY') ? 'pro.chatHistory.busy' : text
      }
      if (ids.includes(this.conversationId)) {
        this.conversationId = 0
        this.messages = []
      }
      await this.loadConversations()
      return ''
    },
    async adopt(row, index) {
      if (row.adopted.includes(index) || row.adopting >= 0) return false
      row.adopting = index
      try {
        if (row.previewId) await AdoptTaskSuggestion(row.previewId, index)
        else await CreateTodo(row.suggestions[index])
        row.adopted.push(index)
        this.deps?.tasksChanged?.()
        return true
      } catch (err) {
        this.failed(err)
        return false
      } finally {
        row.adopting = -1
      }
    },
    async adoptAll(row) {
      row.adoptingAll = true
      try {
        for (let i = 0; i < row.suggestions.length; i++)
          if (!row.adopted.includes(i) && !(await this.adopt(row, i))) break
      } finally {
        row.adoptingAll = false
      }
    },
  },
})
