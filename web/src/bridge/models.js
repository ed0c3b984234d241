// Records that calls return, wrapped so that every field the page reads exists: a missing or
// null field takes its type's zero value ("" for text, 0 for numbers, false, an empty list), and
// fields that are optional by nature keep null.

const zero = {
  string: () => '',
  number: () => 0,
  boolean: () => false,
  array: () => [],
  nullable: () => null,
}

function fieldValue(kind, value) {
  if (Array.isArray(kind)) return Array.isArray(value) ? value.map((v) => new kind[0](v)) : []
  if (typeof kind === 'function') {
    return value === null || value === undefined ? null : new kind(value)
  }
  if (value === undefined || value === null) return zero[kind]()
  switch (kind) {
    case 'string':
      return typeof value === 'string' ? value : String(value)
    case 'number':
      return typeof value === 'number' ? value : Number(value) || 0
    case 'boolean':
      return value === true
    case 'array':
      return Array.isArray(value) ? value : []
    default:
      return value
  }
}

// Builds a record class from {field: kind}; kind is a zero-value name above, another record class
// (null when absent), or [RecordClass] for a list of them.
export function defineRecord(fields) {
  return class Record {
    constructor(source = {}) {
      const src = source !== null && typeof source === 'object' ? source : {}
      for (const [name, kind] of Object.entries(fields)) this[name] = fieldValue(kind, src[name])
    }
  }
}

// The task as the task API returns it.
export const Task = defineRecord({
  id: 'number',
  uuid: 'string',
  content: 'string',
  isDone: 'boolean',
  isExpired: 'boolean',
  doneAt: 'nullable',
  completionTimeUnknown: 'boolean',
  createdAt: 'string',
  updatedAt: 'string',
  plannedDate: 'string',
  due: 'nullable',
  dueDate: 'string',
  priority: 'number',
  projectUuid: 'string',
  parentId: 'nullable',
  parentUuid: 'string',
  subtaskOrder: 'number',
  focusDate: 'string',
  focusOrder: 'number',
  reminder: 'nullable',
  images: 'array',
  materials: 'array',
  archivedAt: 'nullable',
})

// The updater's state as each of its calls answers it.
export const UpdateState = defineRecord({
  stage: 'string',
  channel: 'string',
  currentVersion: 'string',
  latestVersion: 'string',
  environment: 'string',
  platform: 'string',
  installMode: 'string',
  releaseNotes: 'array',
  downloadSource: 'string',
  retryAttempt: 'number',
  resuming: 'boolean',
  receivedBytes: 'number',
  totalBytes: 'number',
  errorCode: 'string',
  packageFolder: 'string',
})

// The network settings: the proxy and whether it is used.
export const NetworkConfig = defineRecord({
  proxyEnabled: 'boolean',
  proxyUrl: 'string',
})

// Answers only a signed-in account gets, wrapped where they are read (the bindings' check runs
// signed out). Cloud sync as the settings and the badge read it.
export const SyncSettings = defineRecord({
  settingsUnavailable: 'boolean',
  settingsErrorKind: 'string',
  settingsRetryAt: 'string',
  attachmentLimited: 'boolean',
  enabled: 'boolean',
  syncing: 'boolean',
  unlocked: 'boolean',
  usedBytes: 'number',
  quotaBytes: 'number',
  objectCount: 'number',
  pendingOps: 'number',
  conflictCount: 'number',
  lastSyncedAt: 'string',
  lastError: 'string',
})
export const ConflictCopy = defineRecord({ id: 'number', content: 'string', operation: 'string', createdAt: 'string' })
export const ConflictVersion = defineRecord({
  kind: 'string',
  content: 'string',
  done: 'boolean',
  deleted: 'boolean',
  archived: 'boolean',
  dueDate: 'string',
  due: 'nullable',
  priority: 'number',
  plannedDate: 'string',
  projectName: 'string',
  parentTitle: 'string',
  imageCount: 'number',
  goal: 'string',
})
export const ConflictDetail = defineRecord({
  id: 'number',
  operation: 'string',
  createdAt: 'string',
  local: ConflictVersion,
  current: ConflictVersion,
  fingerprint: 'string',
})

// The statistics page's task and focus records, and the hosted-model credits.
export const StatisticsTask = defineRecord({
  id: 'number',
  uuid: 'string',
  content: 'string',
  priority: 'number',
  dueDate: 'string',
  due: 'nullable',
  doneAt: 'nullable',
  isDone: 'boolean',
  completionTimeUnknown: 'boolean',
  archivedAt: 'nullable',
  projectUuid: 'string',
  projectName: 'string',
  updatedAt: 'string',
})
export const FocusRecord = defineRecord({
  uuid: 'string',
  sessionUuid: 'string',
  taskUuid: 'string',
  startedAt: 'string',
  endedAt: 'string',
  milliseconds: 'number',
  status: 'string',
})
// A project analysis job as the page reads it.
export const ProjectAnalysis = defineRecord({
  id: 'string',
  projectUuid: 'string',
  projectName: 'string',
  state: 'string',
  total: 'number',
  covered: 'number',
  completedBatches: 'number',
  batches: 'number',
  generatedAt: 'string',
  report: 'string',
  error: 'string',
  stale: 'boolean',
  taskIds: 'array',
})
const CreditSummary = defineRecord({
  available_micro: 'number',
  total_micro: 'nullable',
  used_micro: 'nullable',
  reserved_micro: 'number',
  debt_micro: 'number',
})
const CreditRequest = defineRecord({ id: 'string', product_key: 'string', state: 'string', actual_micro: 'nullable', created_at: 'string' })
export const HostedCredits = defineRecord({ enabled: 'boolean', summary: CreditSummary, next_grants: 'array', requests: [CreditRequest] })

// The day's tasks a daily brief is written from, and saved briefs with their history pages.
export const DailyBriefContext = defineRecord({ day: 'string', asOf: 'string', snapshot: 'string', tasks: [Task] })
export const BriefHistory = defineRecord({
  id: 'string',
  kind: 'string',
  day: 'string',
  periodEnd: 'string',
  language: 'string',
  text: 'string',
  asOf: 'string',
  payloadJson: 'string',
  sourceJson: 'string',
  generatedAt: 'string',
})
export const BriefHistorySummary = defineRecord({
  id: 'string',
  kind: 'string',
  day: 'string',
  periodEnd: 'string',
  language: 'string',
  generatedAt: 'string',
  excerpt: 'string',
})
export const BriefHistoryPage = defineRecord({ items: [BriefHistorySummary], total: 'number', page: 'number', pageSize: 'number' })
// A preview of the assistant's task drafts, as the preview calls answer it.
export const TodoDraft = defineRecord({
  sourceState: 'string',
  dueDate: 'string',
  content: 'string',
  due: 'nullable',
  priority: 'number',
  parentId: 'nullable',
})
export const TaskPreview = defineRecord({ id: 'string', mode: 'string', suggestions: [TodoDraft] })

export const models = {
  Task,
  UpdateState,
  NetworkConfig,
  SyncSettings,
  ConflictCopy,
  ConflictDetail,
  StatisticsTask,
  FocusRecord,
  ProjectAnalysis,
  HostedCredits,
  DailyBriefContext,
  BriefHistory,
  BriefHistorySummary,
  BriefHistoryPage,
  TaskPreview,
}

// Wraps a call's result: `shape` is a record class, [RecordClass] for a list, or absent.
export function wrap(result, shape) {
  if (!shape) return result
  if (Array.isArray(shape)) {
    const [item] = shape
    return Array.isArray(result) ? result.map((r) => new item(r)) : []
  }
  return new shape(result)
}
