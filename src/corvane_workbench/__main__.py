import sys

from corvane_workbench.demo import main

sys.exit(main())
