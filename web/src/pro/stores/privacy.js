// The assistant's privacy consent: the mode the backend asks for, the recipients it names, and
// accepting or revoking it. Another account reads its own consent again.
import { defineStore } from 'pinia'
import { AcceptAIPrivacy, GetAIPrivacy, RevokeAIPrivacy } from '../../bindings/proService.js'
import { errorText } from '../../bridge/transport.js'
import { onAccountSwitch } from '../../stores/sweep.js'

// The stores that already follow the account.
const following = new WeakSet()

export const usePrivacyStore = defineStore('proPrivacy', {
  state: () => ({ mode: '', recipients: [], busy: false, error: '' }),
  actions: {
    async load() {
      if (!following.has(this)) {
        following.add(this)
        onAccountSwitch(() => this.reset())
      }
      try {
        const p = await GetAIPrivacy()
        this.mode = typeof p?.mode === 'string' ? p.mode : ''
        this.recipients = Array.isArray(p?.recipients) ? p.recipients.filter((r) => r && typeof r.reviewId === 'string') : []
      } catch {
        this.mode = ''
        this.recipients = []
      }
    },
    async run(call) {
      this.busy = true
      this.error = ''
      try {
        await call()
      } catch (err) {
        this.error = errorText(err)
      } finally {
        this.busy = false
        await this.load()
      }
    },
    accept() {
      return this.run(() => AcceptAIPrivacy(this.mode, this.recipients.map((r) => r.reviewId)))
    },
    revoke() {
      return this.run(() => RevokeAIPrivacy(this.mode))
    },
    reset() {
      this.$patch({ mode: '', recipients: [], error: '' })
      this.load()
    },
  },
})
