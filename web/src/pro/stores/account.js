// The account as the page hears of it: the store owns the "pro:state:changed" event, and the other
// stores of the extension follow the account through it.
import { defineStore } from 'pinia'
import { on } from '../../bridge/transport.js'
import { eventPayload } from '../../tasks/composer.js'

export const useAccountStore = defineStore('proAccount', {
  state: () => ({ account: { loggedIn: false } }),
  actions: {
    // Follows the account's announcements; `changed` hears each of them. Returns the function that
    // ends it.
    follow(changed = () => {}) {
      return on('pro:state:changed', (d) => {
        const next = eventPayload(d, 'loggedIn')
        if (next && typeof next === 'object') this.account = next
        changed(this.account)
      })
    },
  },
})
