// The account as the page knows it: the store owns "pro:state:changed" and "pro:login:done", the
// browser sign-in, sign-out and the account centre. On sign-in, sign-out and a change of user it
// runs the page's account sweep (stores/sweep.js), through which every other store follows it.
import { defineStore } from 'pinia'
import { on, onResumed } from '../../bridge/transport.js'
import { setAccountOwner, sweepAccount } from '../../stores/sweep.js'
import { eventPayload } from '../../tasks/composer.js'
import {
  AccountState,
  BrowserLogin,
  GetHostedCredits,
  Logout,
  OpenAccountCenter,
  RefreshAccount,
  ResumeBrowserLogin,
} from '../../bindings/proService.js'
import { accountError } from '../account/errors.js'

// The identity views compare: user id, else e-mail, else "anonymous".
export function identityOf(account) {
  return account?.userId || account?.email || 'anonymous'
}

function normalized(a) {
  const src = a && typeof a === 'object' ? a : {}
  return {
    loggedIn: src.loggedIn === true,
    userId: String(src.userId || ''),
    email: String(src.email || ''),
    deviceId: String(src.deviceId || ''),
    displayName: String(src.displayName || ''),
    environment: String(src.environment || ''),
  }
}

export const useAccountStore = defineStore('proAccount', {
  state: () => ({
    account: normalized({}),
    loaded: false,
    waiting: false,
    busy: false,
    error: null, // {key, title, action} of the last failed account operation
    credits: null, // available hosted-model credits, or null when unknown
  }),
  actions: {
    // Follows the account's announcements; `changed` hears each of them. Returns the function that
    // ends it.
    follow(changed = () => {}) {
      return on('pro:state:changed', (d) => {
        const next = eventPayload(d, 'loggedIn')
        if (next && typeof next === 'object') this.apply(next)
        changed(this.account)
      })
    },
    apply(next) {
      const before = this.account
      this.account = normalized(next)
      const otherUser = identityOf(before) !== identityOf(this.account)
      if (otherUser) this.credits = null
      if (this.account.loggedIn) this.waiting = false
      if (otherUser || before.loggedIn !== this.account.loggedIn) sweepAccount()
    },
    // Reads the account once and keeps following it; returns the function that ends it.
    start() {
      const offs = [
        this.follow(() => this.loadCredits()),
        onResumed(() => this.load()),
        on('pro:login:done', (d) => {
          const done = eventPayload(d, 'ok') || {}
          this.waiting = false
          if (done.ok === false) this.error = accountError(done.error || '', 'login')
        }),
      ]
      this.load()
      return () => offs.forEach((off) => off())
    },
    async load() {
      try {
        this.apply(await AccountState())
      } catch (err) {
        console.warn('account state:', err?.message || err)
      }
      this.loaded = true
      this.loadCredits()
    },
    async loadCredits() {
      if (!this.account.loggedIn) {
        this.credits = null
        return
      }
      const who = identityOf(this.account)
      try {
        const c = await GetHostedCredits()
        const micro = c?.summary?.available_micro
        if (who === identityOf(this.account)) this.credits = typeof micro === 'number' ? micro / 1e6 : null
      } catch {
        if (who === identityOf(this.account)) this.credits = null
      }
    },
    // Browser sign-in in the page's language ("zh" for any Chinese, else "en").
    async signIn(locale) {
      if (this.waiting) return
      this.error = null
      this.waiting = true
      try {
        await BrowserLogin(String(locale).startsWith('zh') ? 'zh' : 'en')
      } catch (err) {
        this.waiting = false
        this.error = accountError(err, 'login')
      }
    },
    async run(operation, call) {
      this.error = null
      this.busy = true
      try {
        const answer = await call()
        if (answer && typeof answer === 'object' && 'loggedIn' in answer) this.apply(answer)
        return true
      } catch (err) {
        this.error = accountError(err, operation)
        return false
      } finally {
        this.busy = false
      }
    },
    signOut() {
      return this.run('logout', async () => {
        await Logout()
        this.apply(await AccountState())
      })
    },
    refresh() {
      return this.run('refresh', async () => {
        await RefreshAccount()
        this.apply(await AccountState())
        this.loadCredits()
      })
    },
    // The calls that keep the session fresh (see account/refresher.js).
    refresherApi() {
      return { RefreshAccount, ResumeBrowserLogin }
    },
    openCenter() {
      return this.run('portal', () => OpenAccountCenter())
    },
  },
})

// While anything waits for the sweep, the account's announcements are followed.
setAccountOwner(() => useAccountStore().follow())
