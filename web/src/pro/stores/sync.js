// Cloud sync as the page knows it: the settings state (read on "pro:sync-state", every 60 s while
// the badge shows, and when a view asks), the switch, the manual sync and the reset, and the
// conflict copies (read again on "todo:sync-changed" and when the account arrives or changes).
// Answers of an account that has since changed are dropped.
import { defineStore } from 'pinia'
import { on, onResumed } from '../../bridge/transport.js'
import { errorText } from '../../bridge/transport.js'
import { ConflictCopy, ConflictDetail, SyncSettings, wrap } from '../../bridge/models.js'
import * as bound from '../../bindings/proService.js'
import { useAccountStore, identityOf } from './account.js'
import { onAccountSwitch } from '../../stores/sweep.js'
import { newest } from '../../stores/latest.js'

export const BADGE_RELOAD_MS = 60000

// Reads of the state, and of the conflicts, in order: an answer that a newer read overtook is dropped.
const reads = newest()
const conflictReads = newest()

export const useSyncStore = defineStore('proSync', {
  state: () => ({
    state: new SyncSettings(),
    loaded: false,
    busy: '', // the running action: "now", "on", "off", "reset"
    error: '', // the raw text of the last failed action
    conflicts: [],
    conflictsError: '',
  }),
  actions: {
    // Follows the backend's announcements and the account; returns the function that ends it.
    start({ onTasksChanged = () => {}, setInterval: every = setInterval, clearInterval: stop = clearInterval } = {}) {
      const timer = every(() => this.load(), BADGE_RELOAD_MS)
      const offs = [
        on('pro:sync-state', () => this.load()),
        // A pull announced while no stream reached this tab is read again as well.
        onResumed(() => {
          this.load()
          onTasksChanged()
          this.loadConflicts()
        }),
        on('todo:sync-changed', () => {
          onTasksChanged()
          this.loadConflicts()
        }),
        onAccountSwitch(() => {
          this.$patch({ state: new SyncSettings(), conflicts: [], error: '', conflictsError: '' })
          this.load()
          this.loadConflicts()
        }),
      ]
      this.load()
      return () => {
        stop(timer)
        offs.forEach((off) => off())
      }
    },
    async load() {
      const account = useAccountStore()
      const who = identityOf(account.account)
      const mine = reads.next()
      try {
        const next = await bound.SyncSettingsState()
        if (!mine() || who !== identityOf(account.account)) return
        this.state = new SyncSettings(next)
        this.loaded = true
      } catch (err) {
        // The state never fails by design; a failed call keeps the last good one.
        console.warn('sync state:', errorText(err))
      }
    },
    async loadConflicts() {
      const account = useAccountStore()
      const who = identityOf(account.account)
      const mine = conflictReads.next()
      const current = () => mine() && who === identityOf(account.account)
      try {
        const list = wrap(await bound.SyncConflictCopies(), [ConflictCopy])
        if (!current()) return
        this.conflicts = list
        this.conflictsError = ''
      } catch (err) {
        if (current()) this.conflictsError = errorText(err)
      }
    },
    // One action at a time; the state is read again afterwards, success or not.
    async act(name, call) {
      if (this.busy) return false
      this.busy = name
      this.error = ''
      try {
        await call()
        return true
      } catch (err) {
        this.error = errorText(err)
        return false
      } finally {
        this.busy = ''
        await this.load()
      }
    },
    async conflict(id) {
      return new ConflictDetail(await bound.GetSyncConflict(id))
    },
    restoreConflict(id) {
      return bound.RestoreSyncConflict(id)
    },
    // `fingerprint`: the conflict as it was shown; one that changed since is refused.
    ignoreConflict(id, fingerprint) {
      return bound.IgnoreSyncConflict(id, fingerprint)
    },
    syncNow() {
      return this.act('now', () => bound.SyncNow())
    },
    turnOn() {
      return this.act('on', () => bound.CompleteSyncEnable())
    },
    turnOff() {
      return this.act('off', () => bound.DisableSync())
    },
    reset() {
      return this.act('reset', () => bound.ResetSync())
    },
  },
})
