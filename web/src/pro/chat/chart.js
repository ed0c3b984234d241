// The chart and its drawing library load apart from the page's start: once, when the panel opens
// or a chart first shows. Once loaded, every chart renders at once, so a reply's chart is in place
// when the panel scrolls to it.
import { h, shallowRef } from 'vue'

const loaded = shallowRef(null)
let loading = null

export function loadChart() {
  loading ||= import('../components/chat/ChatChart.vue').then((m) => (loaded.value = m.default))
  return loading
}

export const ChatChart = {
  name: 'ChatChartLoader',
  inheritAttrs: false,
  setup(_, { attrs }) {
    loadChart().catch((err) => console.warn('chart:', err?.message || err))
    return () => (loaded.value ? h(loaded.value, attrs) : null)
  },
}
