export default {
  app: { title: 'Taskdeck' },
  FAVORITES: '收藏',
  APPLICATION: '应用',
  menu: {
    focus: '今日聚焦',
    home: '首页',
    calendar: '日历',
    archive: '归档',
    screenshot: '截图',
    folderExplorer: '浏览文件夹',
    timer: '计时器',
    about: '关于',
    settings: '设置',
  },
  navbar: {
    toggleMenu: '切换菜单',
    search: '搜索任务',
    searchArchive: '搜索归档',
    searchCalendar: '搜索日历',
    lite: '切换到轻量模式',
    focusRemaining: '剩余专注时间',
  },
  fullscreen: { hint: '按 F11 退出全屏' },
  notFound: {
    title: '未找到',
    message: '这里暂时还没有内容。',
    back: '返回任务',
  },
  reminder: {
    title: '时间到',
    message: '本次专注已结束。',
  },
}
