// Texts of the console in English and Chinese. The language comes from the
// saved choice, else from the browser's languages.

const en = {
  'app.title': 'quro console',
  'nav.explorer': 'Topics', 'nav.publish': 'Publish', 'nav.dashboards': 'Dashboards',
  'nav.clients': 'Clients', 'nav.users': 'Users', 'nav.account': 'Account',
  'shell.logout': 'Log out', 'shell.theme': 'Switch theme', 'shell.lang': '中文', 'shell.langLabel': 'Switch language to Chinese',
  'shell.themeDark': 'Dark theme', 'shell.themeLight': 'Light theme',
  'shell.defaultPassword': 'The administrator still has the initial password. Change it before anyone else can reach this page.',
  'shell.changeNow': 'Change password',
  'live.online': 'Live', 'live.connecting': 'Connecting…', 'live.off': 'Live off',
  'live.unavailable': 'No live data: the broker has no WebSocket listener',
  'live.refused': 'Live connection refused', 'live.unavailableShort': 'No live data',
  'live.lost': 'Live connection lost', 'live.lostHint': 'The live connection to the broker is lost; it comes back by itself once the broker answers again.',
  'live.hint': 'Live values need the broker\'s WebSocket listener (wsPort and wsPath). Everything else works without it.',
  'login.title': 'Log in to quro', 'login.user': 'User name', 'login.password': 'Password', 'login.submit': 'Log in',
  'login.wrong': 'Wrong user name or password.', 'login.dbError': 'The broker could not check the password (database problem). Try again in a moment.',
  'login.denied': 'The broker refused the login.', 'login.bad': 'The broker did not understand the request.',
  'login.throttled': 'Too many failed logins. Wait a minute and try again.',
  'login.expired': 'Your session has ended. Please log in again.', 'login.loggedOut': 'You have logged out.',
  'err.network': 'Cannot reach the broker. Check that it is running and try again.',
  'err.denied': 'You are not allowed to do this.', 'err.server': 'The broker could not do this (server error).',
  'err.exists': 'That name is already taken.', 'err.busy': 'The database is busy. Try again in a moment.',
  'err.generic': 'That did not work.',
  'err.failWith': 'The broker refused this: {text}', 'err.database': 'The server cannot reach its database. Try again once it is back.',
  'err.emptyPassword': 'The password must not be empty.', 'err.oldPassword': 'The current password is wrong.',
  'health.network': 'The broker cannot be reached. The console keeps trying and reloads this page once it is back.',
  'health.database': 'The server cannot reach its database: stored data cannot be read or changed until it is back. You stay logged in.', 'err.adminOnly': 'This page is for the administrator only.',
  'common.cancel': 'Cancel', 'common.delete': 'Delete', 'common.save': 'Save', 'common.close': 'Close',
  'common.copy': 'Copy', 'common.copied': 'Copied', 'common.search': 'Search', 'common.refresh': 'Refresh',
  'common.add': 'Add', 'common.edit': 'Edit', 'common.done': 'Done', 'common.create': 'Create', 'common.none': '—',
  'common.confirm': 'Confirm', 'common.yes': 'Yes', 'common.loading': 'Loading…', 'common.actions': 'Actions',
  'time.now': 'just now', 'time.s': '{n} s ago', 'time.m': '{n} min ago', 'time.h': '{n} h ago', 'time.d': '{n} d ago',
  'topics.title': 'Topics', 'topics.none': 'No topics yet. Register one to start storing its messages.',
  'topics.register': 'Register a topic', 'topics.name': 'Topic name', 'topics.desc': 'Description (optional)',
  'topics.namePh': 'e.g. room1/temperature', 'topics.stored': 'Stored as',
  'topics.storedHint': 'Devices must publish to this full name at QoS 1 or 2 for messages to be kept.',
  'topics.registered': 'Registered {name}. Devices publish to this name at QoS 1 or 2.',
  'topics.filter': 'Filter topics', 'topics.select': 'Pick a topic to see its stored messages.',
  'topics.delete': 'Delete topic', 'topics.deleteTitle': 'Delete topic {name}?',
  'topics.deleteBody': 'This also deletes the {n} stored messages of this topic. Devices can still publish to it, but nothing will be kept.',
  'topics.deleted': 'Deleted {name} and its stored messages.', 'topics.copyName': 'Copy the full name',
  'topics.emptyName': 'Enter a topic name.',
  'topics.noWildcards': 'No wildcards (+ #) in a topic name: register the exact name a device publishes to.',
  'msgs.window': 'Time window', 'msgs.w15m': '15 min', 'msgs.w1h': '1 h', 'msgs.w24h': '24 h', 'msgs.wAll': 'All', 'msgs.wCustom': 'Custom',
  'msgs.from': 'From', 'msgs.to': 'To', 'msgs.apply': 'Apply', 'msgs.csv': 'Export CSV', 'msgs.csvDone': 'Exported {n} messages.',
  'msgs.time': 'Time', 'msgs.client': 'Client', 'msgs.size': 'Size', 'msgs.payload': 'Payload',
  'msgs.none': 'No stored messages in this window.', 'msgs.total': '{n} stored in all',
  'msgs.newer': 'Newer', 'msgs.older': 'Older', 'msgs.page': 'Page {n}', 'msgs.newLive': '{n} new — show',
  'msgs.notStored': 'not stored (QoS 0)', 'msgs.notStoredHint': 'This message came at QoS 0: it is shown live but not stored. Publish at QoS 1 or 2 (for example mosquitto_pub -q 1) to keep it.',
  'msgs.last': 'Last value', 'msgs.noLast': 'nothing received yet', 'msgs.viaApi': '(console)',
  'insp.title': 'Message', 'insp.size': 'Size', 'insp.qos': 'QoS', 'insp.time': 'Time', 'insp.client': 'Client id',
  'insp.user': 'User', 'insp.storedQos': '1 or 2 (stored)', 'insp.json': 'JSON', 'insp.text': 'Text', 'insp.hex': 'Hex',
  'insp.base64': 'Base64', 'insp.diff': 'Changes', 'insp.noPrev': 'No earlier message of this topic to compare with.',
  'insp.same': 'Same payload as the previous message.', 'insp.prev': 'Previous', 'insp.curr': 'This message',
  'insp.field': 'Field', 'insp.binary': 'Contains bytes that are not text.', 'insp.bytes': '{n} bytes',
  'pub.title': 'Publish', 'pub.topic': 'Topic', 'pub.payload': 'Payload', 'pub.qos': 'QoS', 'pub.retain': 'Retain',
  'pub.send': 'Publish', 'pub.format': 'Format JSON', 'pub.jsonOk': 'Valid JSON', 'pub.jsonBad': 'Not valid JSON: {e}',
  'pub.text': 'Plain text', 'pub.noTopics': 'Register a topic first: you can publish only to your own topics.',
  'pub.ok': 'Handed to the broker in {ms} ms.', 'pub.okMqtt': 'Acknowledged by the broker in {ms} ms.',
  'pub.denied': 'Refused: {topic} is not one of your topics. You are still logged in.',
  'pub.retainNeedsLive': 'Retained publications go over the live connection, which is not available.',
  'pub.history': 'Last publications', 'pub.replay': 'Replay', 'pub.noHistory': 'Nothing published from this browser yet.',
  'pub.stored': 'QoS 1 and 2 publications to a registered topic are stored.',
  'dash.title': 'Dashboards', 'dash.new': 'New dashboard', 'dash.name': 'Name', 'dash.desc': 'Description',
  'dash.none': 'No dashboards yet.', 'dash.open': 'Open', 'dash.widgets': '{n} widgets', 'dash.updated': 'Saved {t}',
  'dash.edit': 'Edit', 'dash.done': 'Done', 'dash.addWidget': 'Add widget', 'dash.deleteTitle': 'Delete dashboard {name}?',
  'dash.deleteBody': 'Only the dashboard is deleted; topics and stored messages stay.', 'dash.saved': 'Dashboard saved.',
  'dash.empty': 'This dashboard has no widgets. Choose Edit, then Add widget.',
  'dash.emptyEditing': 'This dashboard has no widgets yet. Choose Add widget.', 'dash.back': 'All dashboards',
  'dash.notFound': 'This dashboard does not exist (or belongs to another user).',
  'w.type': 'Widget', 'w.value': 'Value tile', 'w.gauge': 'Gauge', 'w.chart': 'Line chart', 'w.log': 'Text log', 'w.button': 'Button',
  'w.title': 'Title', 'w.topic': 'Topic', 'w.path': 'JSON path (optional)', 'w.pathPh': 'e.g. temp or data.values[0]',
  'w.window': 'Time window', 'w.unit': 'Unit', 'w.min': 'Minimum', 'w.max': 'Maximum', 'w.payload': 'Payload to publish',
  'w.label': 'Button label', 'w.remove': 'Remove widget', 'w.up': 'Move up', 'w.down': 'Move down',
  'w.noValue': 'no value yet', 'w.sent': 'Sent', 'w.noNumber': 'no numeric values in this window',
  'w.h1': '1 hour', 'w.h6': '6 hours', 'w.h24': '24 hours', 'w.d7': '7 days', 'w.m15': '15 minutes',
  'cl.title': 'Connected clients', 'cl.id': 'Client id', 'cl.user': 'User', 'cl.addr': 'Address', 'cl.since': 'Connected',
  'cl.transport': 'Transport', 'cl.rate': 'Reconnects / h', 'cl.disconnect': 'Disconnect', 'cl.none': 'No clients are connected.',
  'cl.confirmTitle': 'Disconnect {id}?', 'cl.confirmBody': 'The client is closed now; its will, if it has one, is published. It may connect again at once.',
  'cl.done': 'Disconnected {id}.', 'cl.gone': '{id} was no longer connected.', 'cl.flapping': 'flapping',
  'cl.count': '{n} connected', 'cl.rateHint': 'Counted from the presence notices seen while this page was open.',
  'us.title': 'Users', 'us.create': 'Create users', 'us.name': 'User name', 'us.password': 'Password',
  'us.addRow': 'Add row', 'us.csv': 'Or paste CSV (name,password per line; quote a field with commas: "name","pass,word")', 'us.created': 'Created {n} of {m} users.',
  'us.skipped': '{n} already existed and kept their password.', 'us.none': 'No users.',
  'us.deleteTitle': 'Delete user {name}?', 'us.deleteBody': 'This also deletes all topics, stored messages and dashboards of {name}. It cannot be undone.',
  'us.deleted': 'Deleted {name}.', 'us.setPassword': 'Set password', 'us.setPasswordTitle': 'New password for {name}',
  'us.passwordSet': 'Password changed for {name}.', 'us.nothing': 'Enter at least one user name.', 'us.you': 'you',
  'us.rowNoPassword': 'Enter a password for each user: an empty password is not allowed.', 'us.rowNoName': 'Enter a user name for each password.',
  'us.rejected': '{n} CSV lines were not sent (they stay in the box):', 'us.rejLine': 'line {n}: {why}',
  'us.rejNoName': 'no user name', 'us.rejNoPassword': 'no password (write name,password)', 'us.rejEmptyPassword': 'empty password',
  'us.rejTooMany': 'more than two fields (put a password with commas in double quotes)', 'us.rejUnclosed': 'a quote is not closed',
  'us.rejAfterQuote': 'text after a closing quote', 'us.rejStrayQuote': 'a quote inside an unquoted field (quote the field, and double the quote)',
  'acc.title': 'Account', 'acc.change': 'Change your password', 'acc.new': 'New password', 'acc.repeat': 'Repeat new password',
  'acc.old': 'Current password', 'acc.emptyOld': 'Enter your current password.',
  'acc.doneLogin': 'Your password has been changed. Log in again with the new one.',
  'acc.mismatch': 'The two passwords differ.', 'acc.done': 'Your password has been changed.', 'acc.empty': 'Enter a new password.',
  'acc.user': 'Logged in as {name}', 'acc.prefs': 'Preferences', 'acc.theme': 'Theme', 'acc.lang': 'Language',
  'acc.light': 'Light', 'acc.dark': 'Dark', 'acc.auto': 'Like the system',
};

const zh = {
  'app.title': 'quro 控制台',
  'nav.explorer': '主题', 'nav.publish': '发布', 'nav.dashboards': '仪表盘',
  'nav.clients': '客户端', 'nav.users': '用户', 'nav.account': '账户',
  'shell.logout': '退出登录', 'shell.theme': '切换主题', 'shell.lang': 'EN', 'shell.langLabel': 'Switch language to English',
  'shell.themeDark': '深色主题', 'shell.themeLight': '浅色主题',
  'shell.defaultPassword': '管理员仍在使用初始密码。请在他人能访问本页面之前修改。',
  'shell.changeNow': '修改密码',
  'live.online': '实时', 'live.connecting': '连接中…', 'live.off': '实时已关闭',
  'live.unavailable': '无实时数据：代理未开启 WebSocket 侦听', 'live.refused': '实时连接被拒绝', 'live.unavailableShort': '无实时数据',
  'live.lost': '实时连接已断开', 'live.lostHint': '与代理的实时连接已断开；代理恢复响应后会自动重新连接。',
  'live.hint': '实时数值需要代理的 WebSocket 侦听（wsPort 与 wsPath）。其他功能不受影响。',
  'login.title': '登录 quro', 'login.user': '用户名', 'login.password': '密码', 'login.submit': '登录',
  'login.wrong': '用户名或密码错误。', 'login.dbError': '代理无法校验密码（数据库问题），请稍后再试。',
  'login.denied': '代理拒绝了登录。', 'login.bad': '代理无法理解该请求。',
  'login.throttled': '登录失败次数过多，请一分钟后再试。',
  'login.expired': '登录已失效，请重新登录。', 'login.loggedOut': '您已退出登录。',
  'err.network': '无法连接代理。请确认它正在运行后重试。',
  'err.denied': '您没有执行此操作的权限。', 'err.server': '代理无法完成此操作（服务器错误）。',
  'err.exists': '该名称已被占用。', 'err.busy': '数据库繁忙，请稍后再试。',
  'err.generic': '操作未成功。',
  'err.failWith': '代理拒绝了该操作：{text}', 'err.database': '服务器无法连接其数据库，请在数据库恢复后重试。',
  'err.emptyPassword': '密码不能为空。', 'err.oldPassword': '当前密码错误。',
  'health.network': '无法连接代理。控制台会持续重试，并在恢复后重新加载本页。',
  'health.database': '服务器无法连接其数据库：恢复之前无法读取或修改已保存的数据。您仍处于登录状态。', 'err.adminOnly': '此页面仅限管理员使用。',
  'common.cancel': '取消', 'common.delete': '删除', 'common.save': '保存', 'common.close': '关闭',
  'common.copy': '复制', 'common.copied': '已复制', 'common.search': '搜索', 'common.refresh': '刷新',
  'common.add': '添加', 'common.edit': '编辑', 'common.done': '完成', 'common.create': '创建', 'common.none': '—',
  'common.confirm': '确认', 'common.yes': '是', 'common.loading': '加载中…', 'common.actions': '操作',
  'time.now': '刚刚', 'time.s': '{n} 秒前', 'time.m': '{n} 分钟前', 'time.h': '{n} 小时前', 'time.d': '{n} 天前',
  'topics.title': '主题', 'topics.none': '还没有主题。注册一个主题即可开始保存它的消息。',
  'topics.register': '注册主题', 'topics.name': '主题名', 'topics.desc': '描述（可选）',
  'topics.namePh': '例如 room1/temperature', 'topics.stored': '保存为',
  'topics.storedHint': '设备须以 QoS 1 或 2 发布到这个完整名称，消息才会被保存。',
  'topics.registered': '已注册 {name}。设备请以 QoS 1 或 2 发布到该名称。',
  'topics.filter': '筛选主题', 'topics.select': '选择一个主题以查看其已保存的消息。',
  'topics.delete': '删除主题', 'topics.deleteTitle': '删除主题 {name}？',
  'topics.deleteBody': '该主题已保存的 {n} 条消息也会一并删除。设备仍可向它发布，但不再保存。',
  'topics.deleted': '已删除 {name} 及其保存的消息。', 'topics.copyName': '复制完整名称',
  'topics.emptyName': '请输入主题名。',
  'topics.noWildcards': '主题名中不能有通配符（+ #）：请注册设备发布所用的完整名称。',
  'msgs.window': '时间范围', 'msgs.w15m': '15 分钟', 'msgs.w1h': '1 小时', 'msgs.w24h': '24 小时', 'msgs.wAll': '全部', 'msgs.wCustom': '自定义',
  'msgs.from': '从', 'msgs.to': '到', 'msgs.apply': '应用', 'msgs.csv': '导出 CSV', 'msgs.csvDone': '已导出 {n} 条消息。',
  'msgs.time': '时间', 'msgs.client': '客户端', 'msgs.size': '大小', 'msgs.payload': '内容',
  'msgs.none': '该时间范围内没有保存的消息。', 'msgs.total': '共保存 {n} 条',
  'msgs.newer': '较新', 'msgs.older': '较早', 'msgs.page': '第 {n} 页', 'msgs.newLive': '{n} 条新消息 — 显示',
  'msgs.notStored': '未保存（QoS 0）', 'msgs.notStoredHint': '该消息以 QoS 0 发布：只实时显示，不会保存。请以 QoS 1 或 2 发布（例如 mosquitto_pub -q 1）以保存。',
  'msgs.last': '最新值', 'msgs.noLast': '尚未收到', 'msgs.viaApi': '（控制台）',
  'insp.title': '消息', 'insp.size': '大小', 'insp.qos': 'QoS', 'insp.time': '时间', 'insp.client': '客户端标识',
  'insp.user': '用户', 'insp.storedQos': '1 或 2（已保存）', 'insp.json': 'JSON', 'insp.text': '文本', 'insp.hex': '十六进制',
  'insp.base64': 'Base64', 'insp.diff': '变化', 'insp.noPrev': '该主题没有更早的消息可供比较。',
  'insp.same': '与上一条消息内容相同。', 'insp.prev': '上一条', 'insp.curr': '本条',
  'insp.field': '字段', 'insp.binary': '包含非文本字节。', 'insp.bytes': '{n} 字节',
  'pub.title': '发布', 'pub.topic': '主题', 'pub.payload': '内容', 'pub.qos': 'QoS', 'pub.retain': '保留',
  'pub.send': '发布', 'pub.format': '格式化 JSON', 'pub.jsonOk': 'JSON 有效', 'pub.jsonBad': 'JSON 无效：{e}',
  'pub.text': '纯文本', 'pub.noTopics': '请先注册主题：只能向自己的主题发布。',
  'pub.ok': '已在 {ms} 毫秒内交给代理。', 'pub.okMqtt': '代理已在 {ms} 毫秒内确认。',
  'pub.denied': '被拒绝：{topic} 不是您的主题。您仍处于登录状态。',
  'pub.retainNeedsLive': '保留消息需经实时连接发布，但实时连接不可用。',
  'pub.history': '最近发布', 'pub.replay': '重发', 'pub.noHistory': '此浏览器尚未发布过消息。',
  'pub.stored': '发布到已注册主题的 QoS 1 和 2 消息会被保存。',
  'dash.title': '仪表盘', 'dash.new': '新建仪表盘', 'dash.name': '名称', 'dash.desc': '描述',
  'dash.none': '还没有仪表盘。', 'dash.open': '打开', 'dash.widgets': '{n} 个组件', 'dash.updated': '保存于 {t}',
  'dash.edit': '编辑', 'dash.done': '完成', 'dash.addWidget': '添加组件', 'dash.deleteTitle': '删除仪表盘 {name}？',
  'dash.deleteBody': '只删除仪表盘，主题和已保存的消息保留。', 'dash.saved': '仪表盘已保存。',
  'dash.empty': '此仪表盘没有组件。点击“编辑”，再点击“添加组件”。',
  'dash.emptyEditing': '此仪表盘还没有组件。点击“添加组件”。', 'dash.back': '全部仪表盘',
  'dash.notFound': '该仪表盘不存在（或属于其他用户）。',
  'w.type': '组件', 'w.value': '数值', 'w.gauge': '仪表', 'w.chart': '折线图', 'w.log': '文本日志', 'w.button': '按钮',
  'w.title': '标题', 'w.topic': '主题', 'w.path': 'JSON 路径（可选）', 'w.pathPh': '例如 temp 或 data.values[0]',
  'w.window': '时间范围', 'w.unit': '单位', 'w.min': '最小值', 'w.max': '最大值', 'w.payload': '要发布的内容',
  'w.label': '按钮文字', 'w.remove': '移除组件', 'w.up': '上移', 'w.down': '下移',
  'w.noValue': '暂无数值', 'w.sent': '已发送', 'w.noNumber': '该时间范围内没有数值',
  'w.h1': '1 小时', 'w.h6': '6 小时', 'w.h24': '24 小时', 'w.d7': '7 天', 'w.m15': '15 分钟',
  'cl.title': '已连接的客户端', 'cl.id': '客户端标识', 'cl.user': '用户', 'cl.addr': '地址', 'cl.since': '连接时间',
  'cl.transport': '传输', 'cl.rate': '每小时重连', 'cl.disconnect': '断开', 'cl.none': '没有已连接的客户端。',
  'cl.confirmTitle': '断开 {id}？', 'cl.confirmBody': '客户端将立即被关闭；如有遗嘱消息将被发布。它可以立即重新连接。',
  'cl.done': '已断开 {id}。', 'cl.gone': '{id} 已不在连接中。', 'cl.flapping': '频繁重连',
  'cl.count': '{n} 个已连接', 'cl.rateHint': '根据本页面打开期间收到的上下线通知统计。',
  'us.title': '用户', 'us.create': '创建用户', 'us.name': '用户名', 'us.password': '密码',
  'us.addRow': '添加一行', 'us.csv': '或粘贴 CSV（每行：用户名,密码；含逗号的字段请加双引号："name","pass,word"）', 'us.created': '已创建 {n} / {m} 个用户。',
  'us.skipped': '{n} 个已存在，保留原密码。', 'us.none': '没有用户。',
  'us.deleteTitle': '删除用户 {name}？', 'us.deleteBody': '{name} 的所有主题、已保存的消息和仪表盘也会一并删除，且无法恢复。',
  'us.deleted': '已删除 {name}。', 'us.setPassword': '设置密码', 'us.setPasswordTitle': '{name} 的新密码',
  'us.passwordSet': '已修改 {name} 的密码。', 'us.nothing': '请至少输入一个用户名。', 'us.you': '您',
  'us.rowNoPassword': '请为每个用户输入密码：不允许空密码。', 'us.rowNoName': '请为每个密码输入用户名。',
  'us.rejected': '{n} 行 CSV 未发送（保留在输入框中）：', 'us.rejLine': '第 {n} 行：{why}',
  'us.rejNoName': '缺少用户名', 'us.rejNoPassword': '缺少密码（格式：用户名,密码）', 'us.rejEmptyPassword': '密码为空',
  'us.rejTooMany': '字段多于两个（含逗号的密码请加双引号）', 'us.rejUnclosed': '引号未闭合',
  'us.rejAfterQuote': '闭合引号后还有文字', 'us.rejStrayQuote': '未加引号的字段中有引号（请给字段加引号，并将引号写两遍）',
  'acc.title': '账户', 'acc.change': '修改密码', 'acc.new': '新密码', 'acc.repeat': '再次输入新密码',
  'acc.old': '当前密码', 'acc.emptyOld': '请输入当前密码。',
  'acc.doneLogin': '密码已修改，请用新密码重新登录。',
  'acc.mismatch': '两次输入的密码不一致。', 'acc.done': '密码已修改。', 'acc.empty': '请输入新密码。',
  'acc.user': '当前用户：{name}', 'acc.prefs': '偏好设置', 'acc.theme': '主题', 'acc.lang': '语言',
  'acc.light': '浅色', 'acc.dark': '深色', 'acc.auto': '跟随系统',
};

const dicts = { en, zh };
let lang = pickLanguage();

function pickLanguage() {
  const saved = localStorage.getItem('quro.lang');
  if (saved === 'en' || saved === 'zh') return saved;
  const langs = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || 'en'];
  for (const l of langs) {
    const p = String(l).toLowerCase();
    if (p.startsWith('zh')) return 'zh';
    if (p.startsWith('en')) return 'en';
  }
  return 'en';
}

export function getLang() { return lang; }
export function setLang(l) {
  lang = l === 'zh' ? 'zh' : 'en';
  localStorage.setItem('quro.lang', lang);
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
}
document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';

// The text of key with {name} placeholders filled from params.
export function t(key, params) {
  let s = dicts[lang][key] ?? en[key] ?? key;
  if (params) s = s.replace(/\{(\w+)\}/g, (m, k) => (k in params ? String(params[k]) : m));
  return s;
}

export function fmtTime(sec) {
  if (!sec) return '';
  const d = new Date(sec * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export function fmtAge(sec) {
  const s = Math.max(0, Math.round(Date.now() / 1000 - sec));
  if (s < 5) return t('time.now');
  if (s < 60) return t('time.s', { n: s });
  if (s < 3600) return t('time.m', { n: Math.floor(s / 60) });
  if (s < 86400) return t('time.h', { n: Math.floor(s / 3600) });
  return t('time.d', { n: Math.floor(s / 86400) });
}
